/*
 * Works out where the application's files go. It finds the home, XDG configuration and download
 * folders from the environment. From them it builds each file's path, either in the user's
 * configuration folder or, in portable mode, beside the executable. The constructor decides
 * portable mode once, from whether Portable.json exists. DataRoot and CreateFolders are the only
 * methods that create folders.
 */
#include "model/app_folders.h"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

#include "model/file_util.h"

namespace pellago {

namespace {

// The XDG base directory rules: folders we create there are private.
constexpr unsigned kPrivateFolderMode = 0700;
constexpr unsigned kSharedFolderMode = 0777;

std::filesystem::path AbsoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // Unset, empty and relative values all give an empty path, which callers read as absent.
    if (value == nullptr || value[0] != '/') return {};  // relative values are ignored by the XDG rules
    return value;
}

}  // namespace

std::filesystem::path HomeFolder() {
    std::filesystem::path home = AbsoluteFromEnvironment("HOME");
    if (!home.empty()) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/";
}

std::filesystem::path XdgFolderFromEnvironment(const char* variable, const std::filesystem::path& fallback) {
    std::filesystem::path folder = AbsoluteFromEnvironment(variable);
    return folder.empty() ? fallback : folder;
}

AppFolders::AppFolders(std::filesystem::path executablePath, std::filesystem::path configHome,
                       std::filesystem::path downloadFolder)
    : m_executablePath(std::move(executablePath)),
      m_configHome(std::move(configHome)),
      m_downloadFolder(std::move(downloadFolder)) {
    std::error_code ignored;
    // The error_code overload makes an unreadable folder count as not portable instead of throwing
    // from the constructor.
    m_bPortable = std::filesystem::exists(ExecutableFolder() / "Portable.json", ignored);
}

AppFolders AppFolders::FromEnvironment() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    std::filesystem::path home = HomeFolder();
    std::filesystem::path configHome = XdgFolderFromEnvironment("XDG_CONFIG_HOME", home / ".config");
    return AppFolders(executable, configHome, DownloadFolderFromEnvironment(configHome, home));
}

std::filesystem::path AppFolders::DataRoot() const {
    if (m_bPortable) return ExecutableFolder();
    std::filesystem::path root = m_configHome / "Pellago";
    // Runs on every call outside portable mode, so the folder is made again if removed during the
    // run; ConfigFolder and TorrentFolder go through here.
    pellago::CreateFolders(root, kPrivateFolderMode);
    return root;
}

std::filesystem::path AppFolders::ConfigFolder() const { return DataRoot() / "Config"; }

// Example: ~/.config/Pellago/PellagoConfig.cfg for the user, <executable
// folder>/Config/PellagoConfig.cfg when portable.
std::filesystem::path AppFolders::OptionsFile() const {
    // Beside "Config" in the user's folder, inside it in portable mode.
    return m_bPortable ? ConfigFolder() / "PellagoConfig.cfg" : DataRoot() / "PellagoConfig.cfg";
}

std::filesystem::path AppFolders::TaskFile() const { return ConfigFolder() / "PellagoTasks.dat"; }

std::filesystem::path AppFolders::TaskBackupFile() const { return ConfigFolder() / "PellagoTasks.dat.bak"; }

std::filesystem::path AppFolders::DhtBootstrapFile() const { return ConfigFolder() / "PellagoDHTBootstrap.dat"; }

std::filesystem::path AppFolders::TorrentFolder() const { return DataRoot() / "Torrent"; }

std::filesystem::path AppFolders::LanguageFolder() const { return ExecutableFolder() / "language"; }

std::filesystem::path AppFolders::SettingsIniFile() const { return ConfigFolder() / "Pellago.ini"; }

std::filesystem::path AppFolders::AutostartEntry() const { return m_configHome / "autostart" / "pellago.desktop"; }

// Both paths pass through DataRoot, so outside portable mode the root is made with 0700 before its
// subfolders.
void AppFolders::CreateFolders() const {
    unsigned mode = m_bPortable ? kSharedFolderMode : kPrivateFolderMode;
    pellago::CreateFolders(TorrentFolder(), mode);
    pellago::CreateFolders(ConfigFolder(), mode);
}

std::filesystem::path DownloadFolderFromEnvironment(const std::filesystem::path& configHome,
                                                    const std::filesystem::path& home) {
    std::filesystem::path fromEnvironment = AbsoluteFromEnvironment("XDG_DOWNLOAD_DIR");
    if (!fromEnvironment.empty()) return fromEnvironment;
    // user-dirs.dirs holds lines like XDG_DOWNLOAD_DIR="$HOME/Downloads".
    if (auto text = ReadWholeFile(configHome / "user-dirs.dirs")) {
        const std::string key = "XDG_DOWNLOAD_DIR=\"";
        size_t start = 0;
        while (start < text->size()) {
            size_t end = text->find('\n', start);
            if (end == std::string::npos) end = text->size();
            std::string line = text->substr(start, end - start);
            start = end + 1;
            // The line must start with the key itself, with no leading blanks, and end in a quote.
            // The size check keeps the key's own opening quote, in a bare XDG_DOWNLOAD_DIR=" line,
            // from counting as the closing one. A line ending in a carriage return never matches.
            if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
            std::string value = line.substr(key.size(), line.size() - key.size() - 1);
            // Example: "$HOME/Downloads" with home /home/u gives /home/u/Downloads, since 6 is the
            // length of "$HOME/". A value that is neither this form nor absolute is skipped, and
            // later lines are tried.
            if (value.rfind("$HOME/", 0) == 0) return home / value.substr(6);
            if (!value.empty() && value[0] == '/') return value;
        }
    }
    return home / "Downloads";
}

}  // namespace pellago
