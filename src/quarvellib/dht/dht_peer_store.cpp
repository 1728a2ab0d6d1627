/*
 * Stores announced IPv4 peers per info-hash and keeps m_nBytes as a running estimate of the whole
 * footprint. Announce and Expire measure a torrent with TorrentBytes before and after each change
 * and apply the difference. Announce adds new peers to the seed or downloader filter. Expire drops
 * stale peers and empty torrents and rebuilds the filters from the peers that remain, since
 * Announce only ever adds addresses to them.
 */
#include "dht/dht_peer_store.h"

#include <algorithm>

namespace quarvel {

namespace {

// A std::map node: three links and the colour, then the value.
constexpr size_t kMapNodeOverhead = 4 * sizeof(void*);

}  // namespace

size_t DhtPeerStore::TorrentBytes(const DhtStoredTorrent& torrent) {
    // Short names live inside the string object itself.
    size_t name = torrent.m_strName.capacity() > 15 ? torrent.m_strName.capacity() + 1 : 0;
    // Example: a torrent holding 4 peer slots and a 20-byte name costs the node overhead, the
    // pair, 4 × sizeof(DhtStoredPeer) and 21 bytes.
    return kMapNodeOverhead + sizeof(std::pair<const DhtId, DhtStoredTorrent>) +
           torrent.m_vecPeers.capacity() * sizeof(DhtStoredPeer) + name;
}

void DhtPeerStore::RebuildFilters(DhtStoredTorrent& torrent, int64_t now) {
    torrent.m_seeds.Clear();
    torrent.m_downloaders.Clear();
    for (const DhtStoredPeer& p : torrent.m_vecPeers)
        (p.m_nFlags & 1 ? torrent.m_seeds : torrent.m_downloaders).AddAddress(p.m_compact.data(), 4);
    torrent.m_tFiltersBuilt = now;
}

DhtPeerStore::Result DhtPeerStore::Announce(const DhtId& infoHash, const std::array<uint8_t, 6>& compact, bool seed,
                                            std::string_view name, int64_t now) {
    if (name.size() > kMaxName) name = name.substr(0, kMaxName);
    auto it = m_mapTorrents.find(infoHash);
    if (it == m_mapTorrents.end()) {
        DhtStoredTorrent fresh;
        fresh.m_strName.assign(name);
        fresh.m_tFiltersBuilt = now;
        // A new torrent is admitted only if it and one peer fit; otherwise kFull is returned and
        // nothing is created.
        if (m_nBytes + TorrentBytes(fresh) + sizeof(DhtStoredPeer) > kMaxBytes) return Result::kFull;
        it = m_mapTorrents.emplace(infoHash, std::move(fresh)).first;
        m_nBytes += TorrentBytes(it->second);
    }
    DhtStoredTorrent& t = it->second;
    size_t before = TorrentBytes(t);
    Result result = Result::kFull;
    // The name is replaced only when the new one is non-empty, different and fits in the byte
    // budget; otherwise the old name stays.
    if (!name.empty() && name != t.m_strName) {
        std::string copy(name);
        if (m_nBytes + copy.capacity() + 1 <= kMaxBytes) t.m_strName.swap(copy);
    }
    auto peer = std::find_if(t.m_vecPeers.begin(), t.m_vecPeers.end(),
                             [&](const DhtStoredPeer& p) { return p.m_compact == compact; });
    if (peer != t.m_vecPeers.end()) {
        // The filters are left alone here, so a peer that switches between seed and downloader
        // stays in its old filter until RebuildFilters runs.
        peer->m_tAnnounced = now;
        peer->m_nFlags = seed ? 1 : 0;
        result = Result::kRefreshed;
    } else if (t.m_vecPeers.size() < kMaxPeersPerTorrent) {
        // Grow by hand so that the bytes are checked before they are taken.
        if (t.m_vecPeers.size() == t.m_vecPeers.capacity()) {
            // Capacity grows 0→4→8→…→512 and is then capped at 1000. If the extra bytes do not
            // fit, nothing is reserved, the push is skipped and the result is kFull.
            size_t grown = std::min(kMaxPeersPerTorrent, std::max<size_t>(4, t.m_vecPeers.capacity() * 2));
            size_t extra = (grown - t.m_vecPeers.capacity()) * sizeof(DhtStoredPeer);
            if (m_nBytes + extra <= kMaxBytes) t.m_vecPeers.reserve(grown);
        }
        if (t.m_vecPeers.size() < t.m_vecPeers.capacity()) {
            t.m_vecPeers.push_back(DhtStoredPeer{compact, static_cast<uint8_t>(seed ? 1 : 0), now});
            ++m_nPeers;
            result = Result::kStored;
        }
    }
    if (result == Result::kStored) (seed ? t.m_seeds : t.m_downloaders).AddAddress(compact.data(), 4);
    m_nBytes = m_nBytes - before + TorrentBytes(t);
    // A torrent created above whose first peer could not be stored is removed again, so no entry
    // is left without peers.
    if (t.m_vecPeers.empty()) {
        m_nBytes -= TorrentBytes(t);
        m_mapTorrents.erase(it);
    }
    return result;
}

const DhtStoredTorrent* DhtPeerStore::Find(const DhtId& infoHash) const {
    auto it = m_mapTorrents.find(infoHash);
    return it == m_mapTorrents.end() ? nullptr : &it->second;
}

DhtStoredTorrent* DhtPeerStore::Find(const DhtId& infoHash) {
    auto it = m_mapTorrents.find(infoHash);
    return it == m_mapTorrents.end() ? nullptr : &it->second;
}

void DhtPeerStore::Expire(int64_t now) {
    for (auto it = m_mapTorrents.begin(); it != m_mapTorrents.end();) {
        DhtStoredTorrent& t = it->second;
        size_t before = TorrentBytes(t);
        size_t count = t.m_vecPeers.size();
        // Example: a peer announced at t=1000 is dropped at now=2800, since 1800 ≥ kPeerLifetime.
        std::erase_if(t.m_vecPeers, [&](const DhtStoredPeer& p) { return now - p.m_tAnnounced >= kPeerLifetime; });
        m_nPeers -= count - t.m_vecPeers.size();
        if (t.m_vecPeers.empty()) {
            m_nBytes -= before;
            it = m_mapTorrents.erase(it);
            continue;
        }
        // Example: 20 peers left in a capacity of 128 triggers a shrink.
        if (t.m_vecPeers.size() < t.m_vecPeers.capacity() / 4) t.m_vecPeers.shrink_to_fit();
        if (now - t.m_tFiltersBuilt >= kFilterRebuild) RebuildFilters(t, now);
        m_nBytes = m_nBytes - before + TorrentBytes(t);
        ++it;
    }
}

}  // namespace quarvel
