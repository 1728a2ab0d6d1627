#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/network_thread.h"
#include "net/endpoint.h"
#include "net/socket.h"
#include "utp/utp_socket.h"

namespace quarvel {

class UtpStream;

// Every uTP connection of the engine over one UDP socket (the BitTorrent
// listen port): it routes each datagram to its UtpSocket by connection id
// and source, ticks them all every 50 ms, makes outgoing connections and
// accepts incoming ones. Connections are used through UtpStream. Engine
// thread only; owned through a shared_ptr so that streams can tell
// whether it still exists.
//
// A SYN is taken from anyone, so incoming sockets are bounded twice: while
// only the SYN is known (no data yet, the sender's address unproven) a
// socket is half-open, at most kMaxHalfOpen of them and kMaxHalfOpenPerAddress
// from one IPv4 address (the oldest gives way), each for kHalfOpenTimeoutMs;
// and kMaxSockets in all, beyond which new SYNs are dropped. Only a socket
// whose peer sent data after our answer, so that it proved its address, is
// handed to the acceptor.
class UtpEndpoint : private SocketEventHandler, public std::enable_shared_from_this<UtpEndpoint> {
public:
    static constexpr size_t kMaxSockets = 2048;
    static constexpr size_t kMaxHalfOpen = 128;
    static constexpr size_t kMaxHalfOpenPerAddress = 8;
    static constexpr int64_t kHalfOpenTimeoutMs = 10000;
    static constexpr int64_t kTickMs = 50;
    // Datagrams read per readiness report: the rest come on the loop's next
    // turn, after the timers and the other sockets.
    static constexpr int kReceiveBatch = 256;
    static constexpr int kSocketBufferBytes = 0x200000;
    // Connection ids tried for one outgoing connection before giving up.
    static constexpr int kIdAttempts = 100;

    // Error codes besides the socket's own.
    static constexpr int32_t kErrorNotRegistered = -105;
    static constexpr int32_t kErrorNoConnectionId = -107;
    static constexpr int32_t kErrorNotBound = -109;

    // A connection whose peer proved its address, and where it comes from.
    using Acceptor = std::function<void(std::unique_ptr<UtpStream> stream, const Endpoint& remote)>;

    explicit UtpEndpoint(NetworkThread* thread);
    ~UtpEndpoint() override;
    UtpEndpoint(const UtpEndpoint&) = delete;
    UtpEndpoint& operator=(const UtpEndpoint&) = delete;

    // Binds 0.0.0.0 at the port (0: any); 0 or the errno. A bound endpoint
    // is closed first: its connections fail.
    int32_t Bind(uint16_t port);
    // Closes the socket; every connection fails (its stream hears an error).
    void Close();
    bool IsBound() const { return m_socket.IsOpen(); }
    uint16_t Port() const { return m_nPort; }
    void SetAcceptor(Acceptor acceptor) { m_fnAcceptor = std::move(acceptor); }
    // Whether SYNs are answered at all (false: dropped).
    void SetAcceptIncoming(bool accept) { m_bAcceptIncoming = accept; }

    // ---- for UtpStream ----
    // An outgoing socket connecting to `remote` (an IPv4 address) for the
    // stream; null with `error` set when none can be made.
    UtpSocket* Open(UtpStream* owner, const Endpoint& remote, int32_t& error);
    // The stream is done with its socket: it is closed (a FIN when it was
    // connected) and destroyed once it has finished.
    void Release(UtpSocket* socket);
    // Runs `fn` on the loop's next turn.
    void Defer(std::function<void()> fn);

    // ---- for tests and diagnostics ----
    size_t SocketCount() const { return m_mapSockets.size(); }
    size_t HalfOpenCount() const { return m_nHalfOpen; }
    struct Stats {
        uint64_t m_nDatagrams = 0;
        uint64_t m_nDropped = 0;       // too short, not uTP, or for no socket
        uint64_t m_nSynRefused = 0;    // over a bound, or incoming refused
        uint64_t m_nHalfOpenEvicted = 0;
        uint64_t m_nAccepted = 0;
    };
    const Stats& GetStats() const { return m_stats; }

private:
    struct Key {
        uint32_t m_nAddress;  // network order
        uint16_t m_nPort;     // network order
        uint16_t m_nId;       // the socket's receive id
        bool operator==(const Key& other) const {
            return m_nAddress == other.m_nAddress && m_nPort == other.m_nPort && m_nId == other.m_nId;
        }
    };
    struct KeyHash {
        size_t operator()(const Key& key) const {
            uint64_t v = (static_cast<uint64_t>(key.m_nAddress) << 32) ^ (static_cast<uint64_t>(key.m_nPort) << 16) ^ key.m_nId;
            v ^= v >> 29;
            v *= 0xbf58476d1ce4e5b9ULL;
            return static_cast<size_t>(v ^ (v >> 32));
        }
    };
    struct Entry {
        std::unique_ptr<UtpSocket> m_pSocket;
        Endpoint m_remote;
        UtpStream* m_pOwner = nullptr;
        bool m_bReleased = false;
        bool m_bHalfOpen = false;  // incoming, not yet handed to the acceptor
        int64_t m_nCreatedMs = 0;
        uint64_t m_nSerial = 0;
        bool m_bTouched = false;  // got a datagram in this batch
    };

    void OnConnected() override {}
    void OnReadable() override;
    void OnWritable() override {}
    // With IP_RECVERR the kernel reports ICMP errors for our datagrams:
    // connects to a host where nothing listens on UDP fail at once
    // instead of waiting out their SYN retries.
    void OnError(int32_t code) override;
    void ReadErrorQueue();

    void Route(const uint8_t* data, size_t length, const Endpoint& from);
    void OnSyn(const Key& key, const uint8_t* data, size_t length, const Endpoint& from);
    std::unique_ptr<UtpSocket> MakeSocket(const Endpoint& remote, bool incoming);
    void Deliver(Entry& entry, const Key& key, const uint8_t* data, size_t length);
    // A half-open socket's peer sent data: it goes to the acceptor.
    void Promote(const Key& key);
    void EvictHalfOpenFor(uint32_t address);
    void Erase(const Key& key);
    // A random id neither used nor followed by a used one towards the
    // peer of `peer` (its id is ignored); false after kIdAttempts tries.
    bool FreeId(const Key& peer, uint16_t& id) const;
    // Files an outgoing socket whose SYN goes again under a new free id.
    bool Rekey(UtpSocket& socket, uint16_t& id);
    void OnTick();
    Key KeyOf(const Endpoint& remote, uint16_t id) const;

    NetworkThread* m_pThread;
    Socket m_socket;
    uint16_t m_nPort = 0;
    bool m_bAcceptIncoming = true;
    Acceptor m_fnAcceptor;
    std::unordered_map<Key, Entry, KeyHash> m_mapSockets;
    std::unordered_map<const UtpSocket*, Key> m_mapKeys;
    size_t m_nHalfOpen = 0;
    uint64_t m_nSerial = 0;
    // Bumped by Close: a loop over the sockets stops when a call it made
    // closed the endpoint.
    uint64_t m_nGeneration = 0;
    bool m_bErrorQueueDue = false;
    std::vector<Key> m_vecTouched;
    std::unique_ptr<Timer> m_pTimer;
    std::unique_ptr<ClosureTarget> m_pDefer;
    Stats m_stats;
};

}  // namespace quarvel
