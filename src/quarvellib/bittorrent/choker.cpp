/*
 * Runs the choking cycle on a timer on the network thread. Each cycle ranks a snapshot of the
 * peers by download rate for the regular slots and, every third cycle, refills the optimistic set
 * by oldest unchoke time, then chokes or unchokes each established connection. m_nLastUnchoked
 * carries the cycle's count to TakeFreeSlot.
 */
#include "bittorrent/choker.h"

#include <algorithm>
#include <vector>

#include "bittorrent/peer_connection.h"

namespace quarvel {

Choker::Choker(NetworkThread* thread, int32_t slots, PeerVisitor peers)
    : m_pThread(thread), m_nSlots(slots), m_peers(std::move(peers)) {}

Choker::~Choker() = default;

void Choker::Start() {
    // The timer is made once and reused if Start is called again; after Stop, Start makes a new
    // one.
    if (!m_pTimer) m_pTimer = std::make_unique<Timer>(m_pThread, kIntervalMs, [this] { Cycle(); });
    m_pTimer->Start();
}

void Choker::Stop() { m_pTimer.reset(); }

void Choker::AddUploaded(int64_t bytes) {
    m_uploadRate.Add(bytes);
    m_nUploaded += bytes;
}

void Choker::Cycle() {
    std::vector<PeerConnection*> peers;
    m_peers([&](PeerConnection& connection) { peers.push_back(&connection); });
    auto eligible = [](PeerConnection* c) {
        return c->State() == TorrentConnection::kEstablished && c->PeerInterested();
    };

    // Regular slots, by how fast each peer sends to us.
    std::vector<std::pair<int64_t, PeerConnection*>> byRate;
    // Every peer is ranked, but only eligible ones take a slot, so lower-ranked eligible peers can
    // fill the slots that faster ineligible peers leave.
    for (PeerConnection* c : peers) byRate.emplace_back(c->GetDownloadRate(), c);
    std::stable_sort(byRate.begin(), byRate.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::set<PeerConnection*> regular;
    for (const auto& [rate, c] : byRate) {
        if (static_cast<int32_t>(regular.size()) >= m_nSlots) break;
        // After StopUnchoking, the regular set stays empty.
        if (m_bUnchoking && eligible(c)) regular.insert(c);
    }

    // Optimistic slots, every third cycle, by the oldest unchoke.
    if (m_nCycle == 0) {
        m_setOptimistic.clear();
        std::vector<PeerConnection*> byAge(peers);
        std::stable_sort(byAge.begin(), byAge.end(),
                         [](PeerConnection* a, PeerConnection* b) { return a->UnchokeTime() < b->UnchokeTime(); });
        for (PeerConnection* c : byAge) {
            // Integer half: 4 slots give 2 optimistic slots, and 1 slot gives none.
            if (static_cast<int32_t>(m_setOptimistic.size()) >= m_nSlots / 2) break;
            // Peers are kept by address text, so a slot lasts across cycles even when the
            // connection object changes.
            if (m_bUnchoking && eligible(c) && regular.count(c) == 0) m_setOptimistic.insert(c->Peer().AddressText());
        }
    }

    for (PeerConnection* c : peers) {
        // Connections that are not established are neither choked nor unchoked.
        if (c->State() != TorrentConnection::kEstablished) continue;
        if (regular.count(c) != 0 || m_setOptimistic.count(c->Peer().AddressText()) != 0)
            c->Unchoke();
        else
            c->Choke();
    }
    m_nCycle = (m_nCycle + 1) % 3;
    // This is the starting count for TakeFreeSlot until the next cycle.
    m_nLastUnchoked = static_cast<int32_t>(regular.size() + m_setOptimistic.size());
}

}  // namespace quarvel
