#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/network_thread.h"
#include "core/thread.h"
#include "dht/dht_types.h"
#include "net/endpoint.h"
#include "net/socket.h"

namespace quarvel {

class DhtEngine;
class Socks5UdpAssociation;

// What a torrent registered with the DHT hears back.
class DhtPeerReceiver {
public:
    virtual ~DhtPeerReceiver() = default;
    // IPv4 peers with a non-zero port, as a get_peers lookup found them.
    virtual void OnDhtPeers(const std::vector<DhtEndpoint>& peers) = 0;
    // Announced as a seed (BEP 33's seed flag) when true.
    virtual bool IsDhtSeed() const { return false; }
};

// The engine's DHT node: owns the UDP socket and the 500 ms tick, feeds the
// node its datagrams, resolves the routers, re-announces the registered
// torrents and keeps the routing-table snapshot for the application. Lives
// on the engine thread from engine start to shutdown; stopped until Start.
class DhtService : private SocketEventHandler {
public:
    static constexpr int64_t kTickMs = 500;
    // A received datagram is read into this much; longer ones arrive cut
    // short and fail to parse.
    static constexpr size_t kDatagramCapacity = 4095;
    // Datagrams read per readable report; the rest wait for the next loop
    // turn so that a flood cannot starve the other sockets.
    static constexpr int kReadsPerTurn = 64;
    // Re-announce every registered torrent this often; sooner while the
    // table is still small, when a lookup finds little.
    static constexpr int64_t kAnnounceIntervalMs = 15 * 60 * 1000;
    static constexpr int64_t kEarlyAnnounceIntervalMs = 30 * 1000;
    static constexpr int32_t kSettledNodeCount = 8;
    // Routers used when no others are set: the public ones BitTorrent
    // clients commonly bootstrap from.
    static const char* const kDefaultRouters;

    explicit DhtService(NetworkThread* thread);
    ~DhtService() override;
    DhtService(const DhtService&) = delete;
    DhtService& operator=(const DhtService&) = delete;

    // ---- engine thread ----
    // Binds the UDP port (0: any) on every address and starts the node with
    // the snapshot last given; a running node is stopped first. 0 or the
    // socket's error code. With a proxy set, every datagram goes through a
    // SOCKS5 proxy's UDP relay; a proxy that cannot relay UDP (HTTP,
    // SOCKS4) keeps the DHT off (kErrorNotSupportedProtocol), and so does a
    // relay that fails or ends later: nothing goes around the proxy.
    int32_t Start(uint16_t port);
    // Saves the table (GetState then returns it), closes the socket.
    void Stop();
    bool IsRunning() const { return m_bRunning.load(); }
    // The bound port, 0 while stopped.
    uint16_t Port() const { return m_nPort.load(); }
    // Contacts in the table, -1 while stopped.
    int32_t NodeCount() const { return m_bRunning.load() ? m_nNodeCount.load() : -1; }
    // Registers an info-hash (20 bytes) and looks it up at once; peers go to
    // the receiver until RemoveTorrent. A second registration replaces the
    // receiver.
    void AddTorrent(const std::string& infoHash, DhtPeerReceiver* receiver);
    // Only when `receiver` is the one registered for that info-hash.
    void RemoveTorrent(const std::string& infoHash, DhtPeerReceiver* receiver);
    // A node named by a torrent ("nodes"): pinged once resolved.
    void AddNode(const std::string& host, uint16_t port);
    // The routers ("host:port" separated by spaces, commas or lines);
    // empty text restores the default ones. Used from the next start.
    void SetRouters(const std::string& text);
    // Where announces say we listen for peers: the BitTorrent listen port,
    // or -1 (then lookups only, no announce).
    void SetListenPortSource(std::function<int32_t()> source) { m_fnListenPort = std::move(source); }

    // ---- any thread ----
    // A routing-table snapshot (bencoded) for the next start; anything that
    // is not a bencoded dictionary is ignored.
    void SetState(const std::string& snapshot);
    // The latest snapshot: saved every few minutes while running and at stop.
    std::string GetState() const;

    // Parses "host:port" entries; entries without a port get 6881.
    static std::vector<std::pair<std::string, uint16_t>> ParseNodeList(const std::string& text);

private:
    struct Registration {
        DhtPeerReceiver* m_pReceiver = nullptr;
        int64_t m_nNextAnnounce = 0;  // TickCount ms
    };

    void OnTick();
    void FeedNextBootstrap();
    void Announce(const std::string& infoHash, Registration& registration);
    void OnPeersFound(const std::string& infoHash, const std::vector<DhtEndpoint>& peers);
    void SendDatagram(const DhtEndpoint& to, const uint8_t* data, size_t length);
    void OnRelay(int32_t code);
    void SaveSnapshot(std::string snapshot);

    void OnConnected() override {}
    void OnReadable() override;
    void OnWritable() override {}
    void OnError(int32_t) override {}

    NetworkThread* m_pThread;
    std::unique_ptr<DhtEngine> m_pEngine;
    Socket m_socket;
    // Present while the DHT goes through a SOCKS5 proxy; datagrams are sent
    // only once it is ready.
    std::unique_ptr<Socks5UdpAssociation> m_pRelay;
    bool m_bRelayReady = false;
    std::unique_ptr<Timer> m_pTimer;
    std::unique_ptr<ReplyTarget> m_pReply;
    // Host text and port, waiting to be resolved and handed to the node.
    struct Pending {
        std::string m_strHost;
        uint16_t m_nPort = 0;
        bool m_bRouter = false;
    };
    std::deque<Pending> m_deqPending;
    bool m_bResolving = false;
    std::vector<std::pair<std::string, uint16_t>> m_vecRouters;
    std::map<std::string, Registration> m_mapTorrents;
    std::function<int32_t()> m_fnListenPort;
    std::atomic<bool> m_bRunning{false};
    std::atomic<uint16_t> m_nPort{0};
    std::atomic<int32_t> m_nNodeCount{0};

    mutable CriticalSection m_lock;
    std::string m_strSnapshot;  // guarded by m_lock
};

}  // namespace quarvel
