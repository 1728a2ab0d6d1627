#pragma once
// How browsers and the desktop find the program: the native-messaging host
// manifests of the browsers and the handler entry for "magnet:" links.
// Written for the user, at every start and by "/register".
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
// Writes the entry, then makes it the user's handler with
// `xdg-mime default` when xdg-mime is installed. Failures are silent.
void RegisterMagnetProtocol(const DesktopPaths& paths, const std::filesystem::path& executable);

// One Exec argument by the desktop entry rules: quoted only when it holds a
// character that needs it (tools that read Exec by words, xdg-open among
// them, take a plain path best), escaped as a string value of the file.
std::string ExecArgument(const std::string& text, bool bAlwaysQuote = false);

}  // namespace pellago
