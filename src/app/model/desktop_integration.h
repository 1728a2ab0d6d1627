#pragma once
// How browsers and the desktop find the program: the native-messaging host
// manifests of the browsers and the handler entry for "magnet:" links.
// The manifests are written at every start; the "magnet:" handler is the
// user's choice: taken at a start only while no program has the links.
#include <filesystem>
#include <string>
#include <vector>

namespace pellago {

// The user's folders these files go to.
struct DesktopPaths {
    std::filesystem::path m_home;
    std::filesystem::path m_configHome;  // $XDG_CONFIG_HOME, default ~/.config
    std::filesystem::path m_dataHome;  // $XDG_DATA_HOME, default ~/.local/share

    static DesktopPaths FromEnvironment();
};

// The manifests name the host by its absolute path and let only our own
// extension start it.
std::string ChromiumHostManifest(const std::filesystem::path& hostProgram);
std::string FirefoxHostManifest(const std::filesystem::path& hostProgram);

struct HostManifestFile {
    std::filesystem::path m_browserFolder;  // written only when this exists
    std::filesystem::path m_file;
    bool m_bFirefox;
};
// Chromium, Chrome, Brave, Edge, Vivaldi and Firefox, user level.
std::vector<HostManifestFile> HostManifestFiles(const DesktopPaths& paths);
// Writes the manifest of every browser the user has, when the host program
// exists; a file that already says the same is left alone.
void WriteHostManifests(const DesktopPaths& paths, const std::filesystem::path& hostProgram);

// The handler entry: not shown in menus, "MimeType=x-scheme-handler/magnet;",
// starting the executable with the link.
inline constexpr char kMagnetHandlerEntryName[] = "pellago-magnet.desktop";
std::string MagnetHandlerEntryText(const std::filesystem::path& executable);
std::filesystem::path MagnetHandlerEntry(const DesktopPaths& paths);
// The desktop entry that opens "magnet:" links now, as `xdg-mime query
// default` names it for the user of `paths`; empty when none is set or
// xdg-mime is not installed.
std::string MagnetHandler(const DesktopPaths& paths);
// Writes the entry, then makes it the user's handler with
// `xdg-mime default` when xdg-mime is installed. Failures are silent. For
// when the user asks ("/register", the options), over any other program.
void RegisterMagnetProtocol(const DesktopPaths& paths, const std::filesystem::path& executable);
// At a start: registers only when no program has the links; when this one
// has them, its entry is brought up to date (the program may have moved).
// Another program's handler is the user's choice and stays.
void ClaimUnhandledMagnetLinks(const DesktopPaths& paths, const std::filesystem::path& executable);

// One Exec argument by the desktop entry rules: quoted only when it holds a
// character that needs it (tools that read Exec by words, xdg-open among
// them, take a plain path best), escaped as a string value of the file.
std::string ExecArgument(const std::string& text, bool bAlwaysQuote = false);

}  // namespace pellago
