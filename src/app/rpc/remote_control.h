#pragma once
// The remote control as the desktop program runs it: settings kept in the
// settings INI file, and a server started, restarted or stopped to match
// them, over the window's task list and options record.
#include <cstdint>
#include <memory>
#include <string>

namespace pellago {
class AppFolders;
class EngineInterface;
class TasksManager;
struct ApplicationOption;
}  // namespace pellago

namespace pellago::rpc {

class RpcMethods;
class RpcServer;
class RpcHost;

struct RemoteControlSettings {
    static constexpr uint16_t kDefaultPort = 6800;

    bool m_bEnabled = false;
    uint16_t m_nPort = kDefaultPort;
    std::string m_strSecret;
    bool m_bAllowOthers = false;  // listen beyond loopback; needs a secret

    bool operator==(const RemoteControlSettings&) const = default;
};

// Missing or damaged values read as their defaults (off).
RemoteControlSettings LoadRemoteControlSettings(const AppFolders& folders);
void SaveRemoteControlSettings(const AppFolders& folders, const RemoteControlSettings& settings);

class RemoteControl {
public:
    RemoteControl(TasksManager& tasks, ApplicationOption& option, const AppFolders& folders, EngineInterface& engine);
    ~RemoteControl();
    RemoteControl(const RemoteControl&) = delete;
    RemoteControl& operator=(const RemoteControl&) = delete;

    // Starts, restarts or stops the server; false with a reason when it
    // should run and cannot (the port is taken, no secret for others).
    bool Apply(const RemoteControlSettings& settings, std::string& error);
    bool IsRunning() const { return m_pServer != nullptr; }
    uint16_t Port() const;

    // Serves what arrived, waiting at most timeoutMs.
    void Poll(int timeoutMs);
    // From the window's tick: sends the notifications.
    void Tick();
    // Whether a call changed the task list since the last time asked.
    bool TakeChanged();

private:
    TasksManager& m_tasks;
    std::unique_ptr<RpcHost> m_pHost;
    RemoteControlSettings m_settings;
    std::unique_ptr<RpcMethods> m_pMethods;
    std::unique_ptr<RpcServer> m_pServer;
};

}  // namespace pellago::rpc
