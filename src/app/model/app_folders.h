#pragma once
// Where every application file lives. The data root is the user's
// configuration folder ($XDG_CONFIG_HOME/Pellago), or the executable's
// folder in portable mode ("Portable.json" beside the executable).
#include <filesystem>

namespace pellago {

class AppFolders {
public:
    // Tests pass their own folders; nothing here reads the environment.
    AppFolders(std::filesystem::path executablePath, std::filesystem::path configHome,
               std::filesystem::path downloadFolder);
    // The running executable, $XDG_CONFIG_HOME (default ~/.config) and the
    // user's download folder.
    static AppFolders FromEnvironment();

    // Decided once, when the folders are made, and kept for the run.
    bool IsPortable() const { return m_bPortable; }

    const std::filesystem::path& ExecutablePath() const { return m_executablePath; }
    std::filesystem::path ExecutableFolder() const { return m_executablePath.parent_path(); }
    std::filesystem::path DataRoot() const;  // created when missing, outside portable mode
    std::filesystem::path ConfigFolder() const;
    std::filesystem::path OptionsFile() const;
    std::filesystem::path TaskFile() const;
    std::filesystem::path TaskBackupFile() const;
    std::filesystem::path DhtBootstrapFile() const;
    std::filesystem::path TorrentFolder() const;
    std::filesystem::path LanguageFolder() const;
    // Stands in for the registry values other than autostart.
    std::filesystem::path SettingsIniFile() const;
    std::filesystem::path AutostartEntry() const;
    // What the create dialogs propose until the user picks a folder.
    const std::filesystem::path& DefaultSaveFolder() const { return m_downloadFolder; }

    // Creates the torrent folder and the configuration folder when missing.
    void CreateFolders() const;

private:
    std::filesystem::path m_executablePath;
    std::filesystem::path m_configHome;
    std::filesystem::path m_downloadFolder;
    bool m_bPortable;
};

// $HOME when absolute, else the password database's entry, else "/".
std::filesystem::path HomeFolder();
// An XDG base folder: the variable when it holds an absolute path, else the fallback.
std::filesystem::path XdgFolderFromEnvironment(const char* variable, const std::filesystem::path& fallback);

// $XDG_DOWNLOAD_DIR, else the entry in user-dirs.dirs, else ~/Downloads.
std::filesystem::path DownloadFolderFromEnvironment(const std::filesystem::path& configHome,
                                                    const std::filesystem::path& home);

}  // namespace pellago
