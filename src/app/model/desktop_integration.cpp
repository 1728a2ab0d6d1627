/*
 * Writes the files through which browsers and the desktop reach the program: native-messaging host
 * manifests for Chromium-family browsers and Firefox, and a desktop entry that handles magnet
 * links. Both kinds of file go through WriteIfChanged, which leaves a file alone when it already
 * holds the same text. Questions about the magnet handler are answered by running xdg-mime as a
 * child process, with HOME and the XDG folders taken from DesktopPaths, so the answer belongs to
 * the user those paths describe. ExecArgument quotes and escapes the executable path for the Exec
 * lines of desktop entries.
 */
#include "model/desktop_integration.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "browser/bridge_names.h"
#include "model/app_folders.h"
#include "model/file_util.h"

// The process environment, copied by RunXdgMime to build the child's.
extern char** environ;

namespace pellago {

namespace {

using Json = nlohmann::json;

// Builds the JSON shared by both browser families; only the key naming who may start the host
// differs. Invalid UTF-8 in the path is replaced instead of throwing. The output uses two-space
// indents and a final newline, so the same inputs give byte-identical text for WriteIfChanged to
// compare.
std::string HostManifest(const std::filesystem::path& hostProgram, const char* allowKey, const std::string& allowed) {
    Json manifest{{"name", bridge::kHostName},
                  {"description", "Pellago: hands links from the browser to the download manager"},
                  {"path", hostProgram.string()},
                  {"type", "stdio"},
                  {allowKey, Json::array({allowed})}};
    return manifest.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Same text already there: nothing to write.
void WriteIfChanged(const std::filesystem::path& file, const std::string& text) {
    // A missing or unreadable file counts as changed.
    if (std::optional<std::string> old = ReadWholeFile(file); old && *old == text) return;
    std::error_code ignored;
    // A folder-creation error is ignored here, and the write that follows deals with the outcome.
    std::filesystem::create_directories(file.parent_path(), ignored);
    WriteWholeFile(file, text, FileAccess::kShared);
}

// Bytes of xdg-mime's answer kept: it names one desktop file; the rest of a
// longer answer is read and dropped so the tool never blocks on its pipe.
constexpr size_t kMaxAnswer = 4096;

// Characters that need no quoting in an Exec argument. Any other byte, including a space or any
// non-ASCII byte, makes ExecArgument quote the text.
bool IsPlainArgumentCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ',' || c == '@' || c == ':';
}

// Runs xdg-mime for the user of `paths` (their folders, whatever this
// process's environment says) and waits for it; its first output line, or
// nothing when it could not run or failed.
std::string RunXdgMime(const DesktopPaths& paths, const std::vector<std::string>& arguments) {
    // The child gets this process's environment minus HOME, XDG_CONFIG_HOME and XDG_DATA_HOME,
    // which are then added from paths. This way xdg-mime works in that user's folders.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with("HOME=") || text.starts_with("XDG_CONFIG_HOME=") || text.starts_with("XDG_DATA_HOME="))
            continue;
        environment.emplace_back(text);
    }
    environment.push_back("HOME=" + paths.m_home.string());
    environment.push_back("XDG_CONFIG_HOME=" + paths.m_configHome.string());
    environment.push_back("XDG_DATA_HOME=" + paths.m_dataHome.string());
    // envp and args point into the strings of environment and argv, which are not changed after
    // this and outlive the spawn.
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv{"xdg-mime"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);

    int output[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except the write end that dup2 puts on
    // stdout. The read loop therefore sees end of file when xdg-mime exits.
    if (::pipe2(output, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin and stderr go to /dev/null, so the child neither waits for input nor writes to the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    bool started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string text;
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Reading goes on past kMaxAnswer so the child never blocks on a full pipe. The kept text
        // can exceed the limit by up to one 512-byte read.
        if (text.size() < kMaxAnswer) text.append(buffer, static_cast<size_t>(n));
    }
    ::close(output[0]);
    // A failed spawn is checked only after both pipe ends are closed.
    if (!started) return {};
    int status = 0;
    // waitpid is retried when a signal interrupts it; the loop body is empty.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal death or a nonzero exit gives an empty answer. Otherwise the text up to the first
    // newline is returned, so "app.desktop\n" gives "app.desktop"; with no newline, the whole text
    // is returned.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return text.substr(0, text.find('\n'));
}

// Walks PATH as colon-separated folders, skipping empty entries, and checks each for an executable
// of that name. Without PATH it checks /usr/bin and /bin. For example, "/usr/local/bin::/usr/bin"
// checks /usr/local/bin, then /usr/bin.
bool HaveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        size_t end = folders.find(':');
        std::string folder(folders.substr(0, end));
        // With no colon left, this is the last entry and the view is emptied to end the loop.
        folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
        if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace

// The home folder comes from HomeFolder. Each XDG folder comes from its variable, with the
// matching path under home passed as the fallback.
DesktopPaths DesktopPaths::FromEnvironment() {
    DesktopPaths paths;
    paths.m_home = HomeFolder();
    paths.m_configHome = XdgFolderFromEnvironment("XDG_CONFIG_HOME", paths.m_home / ".config");
    paths.m_dataHome = XdgFolderFromEnvironment("XDG_DATA_HOME", paths.m_home / ".local" / "share");
    return paths;
}

std::string ChromiumHostManifest(const std::filesystem::path& hostProgram) {
    // The Chromium manifest lists the extension as an origin with a trailing slash; Firefox lists
    // the extension id under allowed_extensions.
    return HostManifest(hostProgram, "allowed_origins",
                        std::string("chrome-extension://") + bridge::kChromiumExtensionId + "/");
}

std::string FirefoxHostManifest(const std::filesystem::path& hostProgram) {
    return HostManifest(hostProgram, "allowed_extensions", bridge::kGeckoExtensionId);
}

std::vector<HostManifestFile> HostManifestFiles(const DesktopPaths& paths) {
    const std::string name = std::string(bridge::kHostName) + ".json";
    std::vector<HostManifestFile> files;
    for (const char* browser : {"chromium", "google-chrome", "google-chrome-beta", "google-chrome-unstable",
                                "BraveSoftware/Brave-Browser", "microsoft-edge", "vivaldi"}) {
        std::filesystem::path folder = paths.m_configHome / browser;
        files.push_back({folder, folder / "NativeMessagingHosts" / name, false});
    }
    std::filesystem::path mozilla = paths.m_home / ".mozilla";
    files.push_back({mozilla, mozilla / "native-messaging-hosts" / name, true});
    return files;
}

void WriteHostManifests(const DesktopPaths& paths, const std::filesystem::path& hostProgram) {
    // Nothing is written when the host program is missing or not executable, so no manifest names
    // a path that cannot start.
    if (::access(hostProgram.c_str(), X_OK) != 0) return;
    std::error_code ignored;
    for (const HostManifestFile& file : HostManifestFiles(paths)) {
        // Browsers without their folder for this user are skipped; an error while checking counts
        // as missing.
        if (!std::filesystem::is_directory(file.m_browserFolder, ignored)) continue;
        WriteIfChanged(file.m_file, file.m_bFirefox ? FirefoxHostManifest(hostProgram) : ChromiumHostManifest(hostProgram));
    }
}

std::string ExecArgument(const std::string& text, bool bAlwaysQuote) {
    bool plain = !bAlwaysQuote && !text.empty();
    for (char c : text) plain = plain && IsPlainArgumentCharacter(c);
    if (plain) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;  // then the string-value escapes of the file
    for (char c : quoted) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        case '%': escaped += "%%"; break;  // field codes start with %
        default: escaped += c;
        }
    }
    return escaped;
}

std::string MagnetHandlerEntryText(const std::filesystem::path& executable) {
    // " %u" is appended after escaping, so it stays a field code that receives the link, while any
    // % in the path was doubled.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Pellago\n"
           "Comment=Download magnet links\n"
           "Exec=" +
           ExecArgument(executable.native()) +
           " %u\n"
           "Icon=pellago\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=x-scheme-handler/magnet;\n";
}

std::filesystem::path MagnetHandlerEntry(const DesktopPaths& paths) {
    return paths.m_dataHome / "applications" / kMagnetHandlerEntryName;
}

std::string MagnetHandler(const DesktopPaths& paths) {
    // Empty also when xdg-mime runs but fails, because RunXdgMime returns nothing then.
    if (!HaveProgram("xdg-mime")) return {};
    return RunXdgMime(paths, {"query", "default", "x-scheme-handler/magnet"});
}

void RegisterMagnetProtocol(const DesktopPaths& paths, const std::filesystem::path& executable) {
    WriteIfChanged(MagnetHandlerEntry(paths), MagnetHandlerEntryText(executable));
    // The entry is written before xdg-mime default names it. Without xdg-mime the file is still
    // written but not made the handler.
    if (HaveProgram("xdg-mime")) RunXdgMime(paths, {"default", kMagnetHandlerEntryName, "x-scheme-handler/magnet"});
}

void ClaimUnhandledMagnetLinks(const DesktopPaths& paths, const std::filesystem::path& executable) {
    // Without xdg-mime nobody can tell who has the links: nothing is taken.
    if (!HaveProgram("xdg-mime")) return;
    std::string handler = MagnetHandler(paths);
    // Covers both "no handler set" and a failed query.
    if (handler.empty()) {
        RegisterMagnetProtocol(paths, executable);
    } else if (handler == kMagnetHandlerEntryName) {
        // This program already has the links, so only the entry's text is refreshed; xdg-mime
        // default is not run again.
        WriteIfChanged(MagnetHandlerEntry(paths), MagnetHandlerEntryText(executable));
    }
}

}  // namespace pellago
