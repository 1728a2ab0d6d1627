#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dht/dht_types.h"

namespace quarvel {

// The DHT node (KRPC over UDP, BEP 5 with the `ip` key of BEP 42, `ro` of
// BEP 43 and the scrape filters of BEP 33): messages, routing table,
// transactions, lookups, peer store and maintenance. It owns no socket and
// no timer: the service feeds it datagrams and calls Tick every 500 ms, and
// it sends through the hook it was given. Single-threaded; no locks.
//
// Everything received is hostile: every parse is bounded, replies are taken
// only from the endpoint the query went to, an address that has not shown it
// receives at its address gets small replies only, each source address has a
// query budget, and the stores are bounded in bytes.
class DhtEngine {
public:
    // What the engine needs from the outside world.
    struct Hooks {
        // Sends one datagram.
        std::function<void(const DhtEndpoint& to, const uint8_t* data, size_t length)> m_fnSend;
        // Receives the routing-table snapshot (SaveTable).
        std::function<void(std::string snapshot)> m_fnSaveTable;
        // Debug lines ("DHT: ..."); may be empty.
        std::function<void(const std::string& line)> m_fnDebug;
        // Monotonic milliseconds and wall-clock seconds since 1970.
        std::function<int64_t()> m_fnNowMs;
        std::function<int64_t()> m_fnUnixSeconds;
        // Fills `length` random bytes (ids, transaction ids, secrets).
        std::function<void(uint8_t* out, size_t length)> m_fnRandom;
        // Peers found by an announce's get_peers lookup: the info-hash (20
        // bytes) and IPv4 peers with a non-zero port.
        std::function<void(const std::string& infoHash, const std::vector<DhtEndpoint>& peers)> m_fnPeers;
        // The BitTorrent listen port to announce, or -1 when there is none.
        std::function<int32_t()> m_fnListenPort;
    };

    enum : uint32_t { kAnnounceSeed = 1, kAnnounceGetPeersOnly = 2, kAnnounceNoAnnounce = 4 };

    // `snapshot` is a saved routing table (SaveTable) or empty.
    DhtEngine(Hooks hooks, std::string_view snapshot);
    ~DhtEngine();
    DhtEngine(const DhtEngine&) = delete;
    DhtEngine& operator=(const DhtEngine&) = delete;

    // Length at least 11, starts with 'd', ends with 'e', third byte ':'.
    static bool IsDhtDatagram(const uint8_t* data, size_t length);
    // True when the datagram was DHT traffic (consumed, answered or dropped).
    bool ProcessIncoming(const uint8_t* data, size_t length, const DhtEndpoint& source);
    // Every 500 ms.
    void Tick();

    // A router: pinged and used to seed lookups, never a table contact.
    void AddBootstrapNode(const DhtEndpoint& endpoint);
    // A node named by a torrent or saved elsewhere: pinged, and a contact
    // once it answers.
    void AddNode(const DhtEndpoint& endpoint);
    // get_peers lookup for the info-hash (20 bytes), then announce_peer to
    // the closest nodes that gave a token, unless kAnnounceNoAnnounce.
    void AnnounceInfoHash(const std::string& infoHash, uint32_t flags, std::string_view name);

    void SetId(const DhtId& id);
    const DhtId& Id() const;
    // quota: bytes per tick, 0 = unlimited, 1..1023 raised to 1024.
    void Enable(bool enabled, int32_t quota);
    void SetReadOnly(bool readOnly);
    void SaveTable();
    int32_t GetNodeCount() const;
    // Bytes held by the table, transactions, lookups and stores.
    size_t MemoryUse() const;
    void DumpTable();
    void DumpTrackedTorrents();

private:
    struct Impl;
    std::unique_ptr<Impl> m_p;
};

}  // namespace quarvel
