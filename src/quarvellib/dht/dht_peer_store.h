#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dht/dht_bloom_filter.h"
#include "dht/dht_types.h"

namespace quarvel {

struct DhtStoredPeer {
    std::array<uint8_t, 6> m_compact{};  // IPv4 address and port, network order
    uint8_t m_nFlags = 0;                // bit 0: seed
    int64_t m_tAnnounced = 0;            // seconds
};

struct DhtStoredTorrent {
    std::string m_strName;  // at most kMaxName bytes
    std::vector<DhtStoredPeer> m_vecPeers;
    DhtBloomFilter m_seeds;
    DhtBloomFilter m_downloaders;
    int64_t m_tFiltersBuilt = 0;
};

// The peers other nodes announced to us, by info-hash (IPv4 only).
//
// Bounded in bytes, unlike an unbounded store: any host of the Internet can
// announce, and each announce may name a new info-hash, so the store's whole
// footprint (map nodes, peer vectors, names, filters) is counted as it
// changes and new torrents or peers are refused at kMaxBytes.
class DhtPeerStore {
public:
    static constexpr size_t kMaxBytes = 8u << 20;
    static constexpr size_t kMaxPeersPerTorrent = 1000;
    static constexpr size_t kMaxName = 127;
    static constexpr int64_t kPeerLifetime = 1800;   // seconds without an announce
    static constexpr int64_t kFilterRebuild = 3600;  // seconds

    enum class Result { kStored, kRefreshed, kFull };

    Result Announce(const DhtId& infoHash, const std::array<uint8_t, 6>& compact, bool seed,
                    std::string_view name, int64_t now);
    const DhtStoredTorrent* Find(const DhtId& infoHash) const;
    DhtStoredTorrent* Find(const DhtId& infoHash);
    // Drops peers not announced within kPeerLifetime and torrents left
    // without peers; rebuilds filters older than kFilterRebuild.
    void Expire(int64_t now);

    const std::map<DhtId, DhtStoredTorrent>& Torrents() const { return m_mapTorrents; }
    size_t PeerCount() const { return m_nPeers; }
    size_t MemoryUse() const { return m_nBytes; }

private:
    static size_t TorrentBytes(const DhtStoredTorrent& torrent);
    static void RebuildFilters(DhtStoredTorrent& torrent, int64_t now);

    std::map<DhtId, DhtStoredTorrent> m_mapTorrents;
    size_t m_nPeers = 0;
    size_t m_nBytes = 0;
};

}  // namespace quarvel
