#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "bittorrent/peer_message.h"
#include "bittorrent/tracker.h"
#include "core/network_thread.h"
#include "net/endpoint.h"
#include "net/socket.h"
#include "net/stream.h"

namespace quarvel {

class UtpEndpoint;

// A task that takes incoming connections for its info hash.
class IncomingPeerHandler {
public:
    virtual ~IncomingPeerHandler() = default;
    // The remote's handshake was read; the handler owns the transport from
    // here (closing it refuses the peer). `address` is host order.
    virtual void OnIncomingPeer(std::unique_ptr<Stream> transport, const PeerHandshake& remote, uint32_t address,
                                uint16_t port) = 0;
};

// Which transports peers are reached and accepted over.
enum PeerTransportMode : int32_t { kTransportBoth = 0, kTransportTcp = 1, kTransportUtp = 2 };

// Takes incoming TCP and uTP connections on one port (the same number for
// both), reads each remote's handshake and hands the connection to the task
// registered for its info hash; anything else is closed. It owns the uTP
// endpoint, through which tasks also make their outgoing uTP connections.
// Engine thread.
class PeerListener : public ListenPortInfo, private SocketEventHandler {
public:
    // Connections waiting for their handshake, at most: when full, the
    // oldest gives way to the newcomer, so sockets that never speak cannot
    // lock honest peers out.
    static constexpr size_t kMaxPending = 64;
    // Pending connections from one IPv4 address, at most; its oldest gives
    // way. Keyed on the address alone (a silent flood comes from many
    // ports); a newcomer always gets in, so local peers sharing 127.0.0.1
    // only compete in the moment before their handshake arrives.
    static constexpr size_t kMaxPendingPerAddress = 8;
    static constexpr int64_t kHandshakeTimeoutMs = 10000;
    // Tries at a free port for both TCP and UDP when any port will do.
    static constexpr int kAnyPortAttempts = 16;

    explicit PeerListener(NetworkThread* thread);
    ~PeerListener() override;
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;

    // Listens on the port (0: any port free for both TCP and UDP) of every
    // IPv4 address, for TCP and uTP; 0 or the errno (of the uTP bind when
    // only that failed: the TCP listener is closed again). A running
    // listener is stopped first.
    int32_t Start(uint16_t port);
    void Stop();
    // Transports for incoming peers and, through TransportMode, for tasks'
    // outgoing ones (kTransportBoth by default).
    void SetTransportMode(int32_t mode);
    int32_t TransportMode() const { return m_nTransportMode; }
    // The uTP endpoint; bound while the listener listens.
    const std::shared_ptr<UtpEndpoint>& Utp() const { return m_pUtp; }
    bool IsListening() const { return m_socket.IsOpen(); }

    void RegisterTorrent(const std::string& infoHash, IncomingPeerHandler* handler);
    void UnregisterTorrent(const std::string& infoHash);
    // Whether a peer address (host order) and port is this listener: the
    // listen port on loopback, on 0.0.0.0 or on an address of a local
    // interface. Another port on loopback is another program.
    bool IsOwnEndpoint(uint32_t address, uint16_t port) const;
    size_t PendingCount() const { return m_mapPending.size(); }

    // ListenPortInfo
    uint16_t MappedPort() override { return m_nMappedPort.load(); }
    // The external port the router forwards to us; 0 when none. Set by the
    // port mapper from its own thread.
    void SetMappedPort(uint16_t port) { m_nMappedPort.store(port); }
    uint16_t LocalPort() override { return m_nPort; }
    uint32_t LocalAddress() override { return 0; }

private:
    class Pending;
    void OnConnected() override {}
    void OnReadable() override;
    void OnWritable() override {}
    void OnError(int32_t code) override;
    void OnHandshake(Pending* pending, bool ok);
    void AddPending(std::unique_ptr<Stream> stream, const Endpoint& remote);
    void ExpirePending();
    // Makes room for a connection from `address` (host order).
    void EvictPendingFor(uint32_t address);

    NetworkThread* m_pThread;
    Socket m_socket;
    uint16_t m_nPort = 0;
    std::atomic<uint16_t> m_nMappedPort{0};
    std::map<std::string, IncomingPeerHandler*> m_mapTorrents;
    std::map<Pending*, std::unique_ptr<Pending>> m_mapPending;
    std::set<uint32_t> m_setLocalAddresses;  // host order, read at Start
    uint64_t m_nPendingSerial = 0;
    std::unique_ptr<Timer> m_pExpiry;
    std::shared_ptr<UtpEndpoint> m_pUtp;
    int32_t m_nTransportMode = kTransportBoth;
};

}  // namespace quarvel
