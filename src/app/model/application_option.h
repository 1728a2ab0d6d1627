#pragma once
// The application's settings record, its file and how it reaches the engine.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "model/engine_interface.h"
#include "model/task_queue.h"

namespace pellago {

class AppFolders;

struct ApplicationOption {
    static constexpr int32_t kDefaultBufferSize = 67108864;  // 64 MiB
    static constexpr int32_t kMinimumBufferSize = 1048576;  // below this the default is used

    // The default save folder is the platform's download folder.
    explicit ApplicationOption(std::u16string strDefaultSaveFolder = {});

    // Keeps the current values when the file cannot be read completely.
    bool LoadOptions(const std::filesystem::path& path);
    // Failures are ignored, as the settings dialog has nobody to tell.
    void SaveOptions(const std::filesystem::path& path) const;
    void ApplyOptions(EngineInterface& engine) const;

    // The file's bytes (text-mode line ends included) and back.
    std::string ToFileBytes() const;
    bool FromFileBytes(std::string_view bytes);

    // Fields in stored order.
    int32_t m_nMaxDownloadSpeed = 0;  // KB/s, 0 unlimited
    int32_t m_nMaxUploadSpeed = 0;  // KB/s
    int32_t m_nBufferSize = kDefaultBufferSize;  // bytes
    int32_t m_nRetryTimes = 10;
    int32_t m_nRetryInterval = 5;  // seconds
    int32_t m_nProxyType = 0;  // 0 none, 1 SOCKS4, 2 SOCKS5, 3 HTTP, 4 HTTPS
    std::u16string m_strProxyServer;
    uint16_t m_nProxyPort = 0;
    std::u16string m_strProxyUser;
    std::u16string m_strProxyPassword;  // stored as is: the file format holds it
    std::u16string m_strUserAgent;
    std::u16string m_strFtpUser = u"anonymous";
    std::u16string m_strFtpPassword = u"ftpuser@";
    uint16_t m_nListenPort = 18899;
    uint16_t m_nDhtPort = 18999;
    // The DHT's routers, "host:port" separated by blanks; empty: the public ones.
    std::string m_strDhtNodes;
    std::u16string m_strMonitorFileTypes =
        u".asf;.avi;.exe;.iso;.mp3;.mpeg;.mpg;.mpga;.ra;.rar;.rm;.rmvb;.tar;.wma;.wmp;.wmv;.mov;.zip;.3gp;.chm;"
        u".mdf;.torrent;.jar;.msi;.apk;.ipa;";
    std::u16string m_strDefaultSaveFolder;
    bool m_bAutoStart = false;
    std::u16string m_strLanguage;  // class version 1 and later
    // Class version 2 and later; older records load with the DHT on.
    bool m_bEnableDht = true;
    // The download queue's maxima; class version 3 and later, older records
    // load with the defaults.
    int32_t m_nMaxActiveDownloads = QueueLimits::kDefaultDownloads;
    int32_t m_nMaxActiveSeeds = QueueLimits::kDefaultSeeds;

    QueueLimits GetQueueLimits() const { return CheckedQueueLimits({m_nMaxActiveDownloads, m_nMaxActiveSeeds}); }
};

// The files were written through a text-mode layer: each 0x0A of the
// archive is 0x0D 0x0A on disk.
std::string ToTextModeBytes(std::string_view archive);
std::string FromTextModeBytes(std::string_view file);

// The XDG autostart entry stands in for the "Run" value. Enabling leaves an
// existing entry as it is, whatever it says; disabling removes it.
void SetAutoStart(bool bEnable, const AppFolders& folders);
// The desktop entry's text for the executable, started with "/autorun".
std::string AutostartEntryText(const std::filesystem::path& executable);

// A value of the settings INI file (its [Pellago] section); "" when missing.
std::string ReadSettingsValue(const AppFolders& folders, const std::string& key);
void WriteSettingsValue(const AppFolders& folders, const std::string& key, const std::string& value);
// The base URL of the report and configuration server ("http://host/").
// Empty by default, and while it is empty the program contacts no server.
inline constexpr char kReportServerSetting[] = "ReportServer";

// The "MonitorFileType" value, kept in the settings INI file.
void WriteMonitorFileTypes(const ApplicationOption& option, const AppFolders& folders);

}  // namespace pellago
