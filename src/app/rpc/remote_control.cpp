/*
 * Connects the desktop program to the RPC server. The settings are read and written by key in the
 * settings file. OptionsHost exposes the window's options record, folders and engine to the RPC
 * methods. Apply rebuilds the methods and the server when the settings change. The host lives as
 * long as the RemoteControl, while the methods and server exist only as a pair, and only while the
 * server listens.
 */
#include "rpc/remote_control.h"

#include <algorithm>
#include <cstdlib>

#include "model/app_folders.h"
#include "model/application_option.h"
#include "model/tasks_manager.h"
#include "model/text_convert.h"
#include "rpc/rpc_methods.h"
#include "rpc/rpc_server.h"

namespace pellago::rpc {
namespace {

// One row per value in the settings INI file.
constexpr char kEnabledKey[] = "RemoteControl";
constexpr char kPortKey[] = "RemoteControlPort";
constexpr char kSecretKey[] = "RemoteControlSecret";
constexpr char kAllowOthersKey[] = "RemoteControlAllowOthers";

// The window's options record is the desktop's settings: limits set over
// the remote control show in the settings and survive a restart.
class OptionsHost final : public RpcHost {
public:
    OptionsHost(ApplicationOption& option, const AppFolders& folders, EngineInterface& engine)
        : m_option(option), m_folders(folders), m_engine(engine) {}

    void SetGlobalLimits(int64_t download, int64_t upload) override {
        // Bytes per second become KiB, truncated and capped at INT32_MAX. 1,500,000 gives 1464,
        // which reads back as 1,499,136, so a value does not round-trip exactly.
        auto kib = [](int64_t bytes) { return static_cast<int32_t>(std::min<int64_t>(bytes / 1024, INT32_MAX)); };
        m_option.m_nMaxDownloadSpeed = kib(download);
        m_option.m_nMaxUploadSpeed = kib(upload);
        m_option.ApplyOptions(m_engine);
        m_option.SaveOptions(m_folders.OptionsFile());
    }
    // The value is widened to int64 before multiplying, because INT32_MAX KiB times 1024 does not
    // fit in 32 bits.
    int64_t GlobalDownloadLimit() const override { return int64_t{m_option.m_nMaxDownloadSpeed} * 1024; }
    int64_t GlobalUploadLimit() const override { return int64_t{m_option.m_nMaxUploadSpeed} * 1024; }
    // The call is qualified so it reaches the namespace function rather than recursing into this
    // member.
    std::filesystem::path HomeFolder() const override { return pellago::HomeFolder(); }
    std::filesystem::path DefaultSaveFolder() const override {
        return m_option.m_strDefaultSaveFolder.empty() ? m_folders.DefaultSaveFolder() : Utf16ToPath(m_option.m_strDefaultSaveFolder);
    }
    void SetDefaultSaveFolder(const std::filesystem::path& folder) override {
        m_option.m_strDefaultSaveFolder = PathToUtf16(folder);
        m_option.SaveOptions(m_folders.OptionsFile());
    }
    std::filesystem::path TorrentFolder() const override { return m_folders.TorrentFolder(); }
    EngineInterface& Engine() override { return m_engine; }
    void TasksChanged() override { m_bChanged = true; }
    // Reading and clearing happen in one step, so each change is reported once.
    bool TakeChanged() { return std::exchange(m_bChanged, false); }

private:
    ApplicationOption& m_option;
    const AppFolders& m_folders;
    EngineInterface& m_engine;
    bool m_bChanged = false;
};

}  // namespace

RemoteControlSettings LoadRemoteControlSettings(const AppFolders& folders) {
    RemoteControlSettings settings;
    settings.m_bEnabled = ReadSettingsValue(folders, kEnabledKey) == "1";
    std::string port = ReadSettingsValue(folders, kPortKey);
    char* end = nullptr;
    long value = std::strtol(port.c_str(), &end, 10);
    // The whole text must be a number from 1 to 65535; "8080x", "0" or an empty value keeps the
    // default port 6800.
    if (!port.empty() && *end == '\0' && value >= 1 && value <= 65535) settings.m_nPort = static_cast<uint16_t>(value);
    settings.m_strSecret = ReadSettingsValue(folders, kSecretKey);
    settings.m_bAllowOthers = ReadSettingsValue(folders, kAllowOthersKey) == "1";
    return settings;
}

void SaveRemoteControlSettings(const AppFolders& folders, const RemoteControlSettings& settings) {
    WriteSettingsValue(folders, kEnabledKey, settings.m_bEnabled ? "1" : "0");
    WriteSettingsValue(folders, kPortKey, std::to_string(settings.m_nPort));
    WriteSettingsValue(folders, kSecretKey, settings.m_strSecret);
    WriteSettingsValue(folders, kAllowOthersKey, settings.m_bAllowOthers ? "1" : "0");
}

RemoteControl::RemoteControl(TasksManager& tasks, ApplicationOption& option, const AppFolders& folders,
                             EngineInterface& engine)
    : m_tasks(tasks), m_pHost(std::make_unique<OptionsHost>(option, folders, engine)) {}

// Members are destroyed in reverse order: the server first, then the methods, then the host they
// use.
RemoteControl::~RemoteControl() = default;

bool RemoteControl::Apply(const RemoteControlSettings& settings, std::string& error) {
    // Unchanged settings need no work when the server runs or should stay off. Settings that are
    // unchanged and enabled with no server running, as after a failed Listen, are tried again.
    if (settings == m_settings && (IsRunning() || !settings.m_bEnabled)) return true;
    // The server is built over *m_pMethods, so it is destroyed first.
    m_pServer.reset();
    m_pMethods.reset();
    m_settings = settings;
    if (!settings.m_bEnabled) return true;
    m_pMethods = std::make_unique<RpcMethods>(m_tasks, *m_pHost, settings.m_strSecret);
    m_pServer = std::make_unique<RpcServer>(*m_pMethods, RpcServerOptions{settings.m_nPort, settings.m_bAllowOthers});
    if (m_pServer->Listen(error)) return true;
    // On failure both are dropped, so IsRunning is false and Poll and Tick do nothing.
    m_pServer.reset();
    m_pMethods.reset();
    return false;
}

uint16_t RemoteControl::Port() const { return m_pServer != nullptr ? m_pServer->Port() : 0; }

void RemoteControl::Poll(int timeoutMs) {
    if (m_pServer != nullptr) m_pServer->Poll(timeoutMs);
}

void RemoteControl::Tick() {
    // m_pMethods is set whenever m_pServer is, because Apply creates and drops them together.
    if (m_pServer != nullptr) m_pServer->Broadcast(m_pMethods->TakeNotifications());
}

// The constructor creates m_pHost only as an OptionsHost, and this cast relies on that.
bool RemoteControl::TakeChanged() { return static_cast<OptionsHost&>(*m_pHost).TakeChanged(); }

}  // namespace pellago::rpc
