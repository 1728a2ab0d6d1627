#pragma once
// The remote control's listening side: HTTP POST and WebSocket on one
// port, served from the thread that owns the task list (Poll runs there,
// between ticks), so no lock stands between a request and the tasks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pellago::rpc {

class RpcMethods;

struct RpcServerOptions {
    uint16_t m_nPort = 6800;  // 0: any free port (tests)
    // Listen on every address; refused unless a secret is set.
    bool m_bAllowRemote = false;
};

// At most this many clients at once; more are closed at accept.
inline constexpr size_t kMaxConnections = 64;
// A WebSocket message larger than this closes the connection (1009).
inline constexpr uint64_t kMaxWebSocketMessage = 90ull * 1024 * 1024;
// A client that does not read its answers is dropped past this much.
inline constexpr size_t kMaxPendingOutput = 16 * 1024 * 1024;

class RpcServer {
public:
    RpcServer(RpcMethods& methods, RpcServerOptions options);
    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    // Opens the port; false with a reason in `error`.
    bool Listen(std::string& error);
    uint16_t Port() const { return m_nPort; }

    // Serves what arrived, waiting at most timeoutMs for something to.
    void Poll(int timeoutMs);
    // Sends the method list's notifications to every WebSocket client.
    void Broadcast(const std::vector<std::string>& messages);

private:
    struct Connection;
    void Accept();
    void Read(Connection& connection);
    void Serve(Connection& connection);
    void ServeFrames(Connection& connection);
    void Write(Connection& connection);
    bool HostAllowed(const std::string& host) const;
    bool OriginAllowed(const std::string& origin, const std::string& host) const;

    RpcMethods& m_methods;
    RpcServerOptions m_options;
    int m_nListenFd = -1;
    uint16_t m_nPort = 0;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

// The shipped web page for a path ("/" and its files), or null.
const char* WebPageFor(const std::string& path, const char** contentType);

}  // namespace pellago::rpc
