#pragma once
// The remote-control methods over the task list: JSON-RPC 2.0 requests in
// the method names, parameters and results that existing download front
// ends speak (docs/remote-control.md lists the subset). Every call comes
// from the thread that owns the task list.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pellago {
class CTask;
class EngineInterface;
class TasksManager;
}  // namespace pellago

namespace pellago::rpc {

// What the methods reach beyond the task list: the program's global
// settings, which the desktop keeps in its options and the command line in
// the engine alone.
class RpcHost {
public:
    virtual ~RpcHost() = default;
    // Bytes per second, 0 for none.
    virtual void SetGlobalLimits(int64_t download, int64_t upload) = 0;
    virtual int64_t GlobalDownloadLimit() const = 0;
    virtual int64_t GlobalUploadLimit() const = 0;
    // Save folders given over the remote control must lie under it.
    virtual std::filesystem::path HomeFolder() const = 0;
    virtual std::filesystem::path DefaultSaveFolder() const = 0;
    virtual void SetDefaultSaveFolder(const std::filesystem::path& folder) = 0;
    // Where a .torrent given over the remote control is kept for its task,
    // and the engine that reads it.
    virtual std::filesystem::path TorrentFolder() const = 0;
    virtual EngineInterface& Engine() = 0;
    // The task list changed in a way worth writing to the task file.
    virtual void TasksChanged() {}
};

// Protocol error codes: the JSON-RPC ones for what is not a call, and the
// generic failure, with its message, for everything a call can get wrong
// (unknown methods included, as the reference server answers).
inline constexpr int kErrorFailure = 1;
inline constexpr int kErrorParse = -32700;
inline constexpr int kErrorInvalidRequest = -32600;
inline constexpr int kErrorInvalidParams = -32602;

// After this many wrong tokens in a row, every call is refused as
// unauthorised, the right token too, until kLockout has passed since the
// last wrong one: a guesser gets a handful of tries a minute.
inline constexpr int kMaxFailedTokens = 10;
inline constexpr std::chrono::seconds kLockout{60};

// Nesting deeper than this is refused before the text is parsed.
inline constexpr int kMaxJsonDepth = 64;
// A .torrent given to addTorrent, once decoded.
inline constexpr size_t kMaxTorrentBytes = 64 * 1024 * 1024;
// Tasks that left the list through the remote control, remembered for
// tellStopped and tellStatus (oldest forgotten first).
inline constexpr size_t kMaxRemovedKept = 1000;

class RpcMethods {
public:
    // An empty secret accepts calls without a token.
    RpcMethods(TasksManager& tasks, RpcHost& host, std::string secret);
    ~RpcMethods();
    RpcMethods(const RpcMethods&) = delete;
    RpcMethods& operator=(const RpcMethods&) = delete;

    // A request, or a batch of them, as received; the answer's text, empty
    // when every request was a notification.
    std::string HandleText(std::string_view text);

    // Events since the last call, as JSON-RPC notifications ready to send
    // ("aria2.onDownloadStart" and its siblings carry the same names on the
    // wire as the methods' namespace). The owner calls it from its tick.
    std::vector<std::string> TakeNotifications();

    // The 16-hex-digit handle of a task, made on first sight.
    std::string GidOf(CTask* task);

    bool HasSecret() const { return !m_strSecret.empty(); }
    // Tests move time.
    void SetClock(std::function<std::chrono::steady_clock::time_point()> now) { m_fnNow = std::move(now); }

private:
    struct Removed;
    nlohmann::json Dispatch(const nlohmann::json& request);
    nlohmann::json Call(const std::string& method, nlohmann::json params);
    void Refresh();
    CTask* TaskOf(const std::string& gid) const;
    nlohmann::json Status(CTask* task, const nlohmann::json& keys);
    std::string StatusName(CTask* task) const;
    std::filesystem::path CheckedFolder(const std::string& text) const;

    TasksManager& m_tasks;
    RpcHost& m_host;
    std::string m_strSecret;
    std::unordered_map<CTask*, uint64_t> m_gidOfTask;
    std::unordered_map<uint64_t, CTask*> m_taskOfGid;
    std::map<uint64_t, std::string> m_lastStatus;  // for the notifications
    std::vector<std::unique_ptr<Removed>> m_removed;
    std::vector<std::string> m_notifications;
    int m_nFailedTokens = 0;  // in a row
    std::chrono::steady_clock::time_point m_lastFailure;
    std::function<std::chrono::steady_clock::time_point()> m_fnNow = [] { return std::chrono::steady_clock::now(); };
};

// Constant-time comparison of two secrets: the time depends on the
// lengths only, never on where they first differ.
bool SecretsEqual(std::string_view given, std::string_view secret);

// Standard Base64 (RFC 4648) with or without padding; false on any other
// byte or when the result would pass `limit`.
bool DecodeBase64(std::string_view text, size_t limit, std::string& out);

// The deepest nesting of arrays and objects in a JSON text (strings
// skipped), counting no further than `limit` + 1.
int JsonDepth(std::string_view text, int limit);

}  // namespace pellago::rpc
