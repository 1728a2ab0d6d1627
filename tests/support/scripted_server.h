#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellago::test {

// A loopback TCP server whose answers a test writes by hand: for replies
// no well-behaved server sends. Each connection runs the script on its own
// thread after the request head has been read; in raw mode the script
// starts at once and reads the client's bytes itself (binary handshakes).
class ScriptedServer {
public:
    class Connection {
    public:
        // False once the peer is gone.
        bool Send(std::string_view bytes);
        // Like Send, but also false once the test stops: for a script that
        // writes to a side which may have stopped reading.
        bool SendWhileRunning(std::string_view bytes);
        void SleepMs(int ms);
        // Raw mode: waits for exactly `count` more bytes (fewer when the
        // peer closes or 5 s pass) and adds them to Request().
        std::string Receive(size_t count);
        const std::string& Request() const { return m_strRequest; }
        int Index() const { return m_nIndex; }
        bool Stopping() const { return m_pServer->m_bStop; }

    private:
        friend class ScriptedServer;
        int m_fd = -1;
        int m_nIndex = 0;
        size_t m_nSlot = 0;  // raw mode: this connection's entry in m_requests
        std::string m_strRequest;
        ScriptedServer* m_pServer = nullptr;
    };
    using Script = std::function<void(Connection&)>;

    explicit ScriptedServer(Script script, bool raw = false);
    ~ScriptedServer();
    uint16_t Port() const { return m_nPort; }
    std::string Url(const std::string& path) const;
    int Connections() const { return m_nConnections; }
    std::vector<std::string> Requests();

private:
    void AcceptLoop();
    void Serve(int fd, int index);

    Script m_script;
    bool m_bRaw;
    int m_listener = -1;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nConnections{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::vector<std::string> m_requests;
};

}  // namespace pellago::test
