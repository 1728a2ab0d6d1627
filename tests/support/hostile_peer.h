#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace pellago::test {

// A BitTorrent peer written by hand that connects to a listening client
// from a loopback address of its own (127.0.0.2, say, so that a ban of it
// spares peers on 127.0.0.1). It says it has every piece, unchokes at once
// and answers each request as the test's answer says; it sends a keep-alive
// every 20 seconds, so a client never drops it for silence.
class HostilePeer {
public:
    // The block for a request; nullopt leaves the request unanswered.
    using Answer = std::function<std::optional<std::string>(uint32_t index, uint32_t begin, uint32_t length)>;

    // `localAddress` and `port` in host order; `infoHash` is 20 bytes.
    HostilePeer(uint32_t localAddress, uint16_t port, std::string infoHash, int64_t pieces, Answer answer);
    ~HostilePeer();
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    void Start();
    int Requests() const { return m_nRequests; }
    int Answered() const { return m_nAnswered; }
    int Cancels() const { return m_nCancels; }
    // The client ended the connection (or never took it).
    bool Ended() const { return m_bEnded; }
    // A second connection from the same address: true when the client
    // answers its handshake.
    bool Reconnect();

private:
    int Connect();
    void Serve();

    uint32_t m_nLocalAddress;
    uint16_t m_nPort;
    std::string m_strInfoHash;
    int64_t m_nPieces;
    Answer m_answer;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bEnded{false};
    std::atomic<int> m_nRequests{0};
    std::atomic<int> m_nAnswered{0};
    std::atomic<int> m_nCancels{0};
    std::thread m_thread;
};

}  // namespace pellago::test
