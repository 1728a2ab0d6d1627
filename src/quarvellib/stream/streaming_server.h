#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "stream/http_data_source.h"

namespace quarvel {

// The loopback HTTP/1.1 server behind the media player's stream URLs. It
// listens on 127.0.0.1 only, reads one request per connection on a thread
// of its own, answers with the whole representation or one byte range
// (RFC 7233: a last byte past the end is the end, suffix ranges, 416 for a
// start past the end) and streams the body from the data source, waiting
// as long as it takes for bytes still being downloaded. Requests the
// source cannot open are closed without an answer. A client that goes
// away, stops reading or never finishes its head costs a thread only
// until that is noticed; when every place is taken, the oldest connection
// still without a request gives its place to a new one, so that idle
// connections cannot keep the player out. Stop ends and joins every thread.
class StreamingServer {
public:
    // Ports tried after a taken one.
    static constexpr int32_t kPortTries = 100;
    static constexpr size_t kMaxConnections = 32;
    // A head must arrive in this time.
    static constexpr int32_t kHeadTimeoutMs = 10000;
    // How often a waiting connection checks that its client is still there.
    static constexpr int32_t kCheckMs = 250;
    static constexpr int32_t kChunk = 32768;

    explicit StreamingServer(HttpDataSource* source);
    ~StreamingServer();
    StreamingServer(const StreamingServer&) = delete;
    StreamingServer& operator=(const StreamingServer&) = delete;

    // Listens on 127.0.0.1:port, or on the first free one of the following
    // ports. The port, or 0 when none could be bound. Running already: the
    // current port.
    uint16_t Start(uint16_t port);
    void Stop();
    bool IsRunning() const { return m_bRunning.load(); }
    uint16_t Port() const { return m_nPort.load(); }
    // Connection threads not yet joined (tests wait for 0).
    size_t Connections();
    // Responses whose head was sent.
    int64_t Served() const { return m_nServed.load(); }

private:
    struct Connection {
        enum State { kReadingHead, kServing, kDropped };
        int m_nFd = -1;
        std::thread m_thread;
        std::atomic<bool> m_bDone{false};
        std::atomic<int> m_nState{kReadingHead};
    };

    void AcceptLoop();
    void JoinFinished(bool all);
    // Makes room for one more connection: false when every place is taken
    // by a request being served.
    bool MakeRoom();
    void Serve(Connection& connection);
    bool ReadHead(int fd, std::string& head);
    bool SendAll(int fd, const char* data, size_t length);
    bool ClientGone(int fd);
    void WakeAcceptor();

    HttpDataSource* m_pSource;
    std::atomic<bool> m_bRunning{false};
    std::atomic<uint16_t> m_nPort{0};
    std::atomic<int64_t> m_nServed{0};
    int m_nListenFd = -1;
    int m_nWakeFd = -1;
    std::thread m_acceptor;
    std::mutex m_mutex;  // guards m_listConnections and Start/Stop
    std::list<std::unique_ptr<Connection>> m_listConnections;
};

}  // namespace quarvel
