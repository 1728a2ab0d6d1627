/*
 * Registers a task's 20-byte info-hash with the DHT service between Start and Stop and passes the
 * usable IPv4 peers the DHT reports to the owner, as a tracker's peers.
 */
#include "bittorrent/dht_tracker.h"

#include <arpa/inet.h>

namespace quarvel {

DhtTracker::DhtTracker(DhtService* service, const AnnounceInfo* info, TrackerOwner* owner)
    : Tracker(kUrl, owner), m_pService(service), m_pInfo(info) {}

DhtTracker::~DhtTracker() { Stop(); }

void DhtTracker::Start() {
    // Does nothing when the hash is already registered or is not 20 bytes long.
    if (!m_strRegistered.empty() || m_pInfo->m_strInfoHash.size() != 20) return;
    m_strRegistered = m_pInfo->m_strInfoHash;
    m_pService->AddTorrent(m_strRegistered, this);
}

void DhtTracker::Stop() {
    if (m_strRegistered.empty()) return;
    m_pService->RemoveTorrent(m_strRegistered, this);
    // Clearing the hash makes a second Stop, or the one in the destructor, do nothing.
    m_strRegistered.clear();
}

void DhtTracker::OnDhtPeers(const std::vector<DhtEndpoint>& peers) {
    std::vector<TrackerPeer> found;
    found.reserve(peers.size());
    for (const DhtEndpoint& peer : peers) {
        if (!peer.IsIpv4() || peer.m_nPort == 0 || peer.Ipv4() == 0) continue;
        TrackerPeer entry;
        // htonl puts m_nAddress in network byte order.
        entry.m_nAddress = htonl(peer.Ipv4());
        entry.m_nPort = peer.m_nPort;
        found.push_back(std::move(entry));
    }
    // The owner is not called when no peer was usable.
    if (!found.empty()) m_pOwner->OnTrackerPeers(this, found);
}

}  // namespace quarvel
