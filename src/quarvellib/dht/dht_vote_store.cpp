/*
 * Keeps rating tallies (1 to 5) per target in an ordered map capped at kMaxEntries. A bloom filter
 * of voter digests per rating counts each voter once. Vote both records and reads, Expire drops
 * targets with no vote for kLifetime seconds, and MemoryUse estimates the map's size.
 */
#include "dht/dht_vote_store.h"

namespace quarvel {

std::array<uint32_t, 5> DhtVoteStore::Vote(const DhtId& target, int64_t vote, const uint8_t* voterDigest,
                                           int64_t now) {
    auto it = m_mapEntries.find(target);
    if (it == m_mapEntries.end()) {
        // An unknown target gets no entry for a read (vote 0) or when the map is full; both cases
        // answer all-zero counts.
        if (vote == 0 || m_mapEntries.size() >= kMaxEntries) return {};
        it = m_mapEntries.emplace(target, Entry{}).first;
    }
    Entry& e = it->second;
    if (vote != 0) {
        // Maps the vote to an array index: 7 gives 4, -3 gives 0, 3 gives 2.
        size_t rating = vote > 5 ? 4 : vote < 1 ? 0 : static_cast<size_t>(vote - 1);
        // A digest the filter wrongly reports as present leaves that voter uncounted; a repeated
        // voter changes no count but still refreshes the vote time.
        if (!e.m_voters[rating].MayContainDigest(voterDigest)) {
            e.m_voters[rating].AddDigest(voterDigest);
            ++e.m_counts[rating];
        }
        // Only real votes refresh the time, so reads alone do not keep an entry alive past
        // kLifetime.
        e.m_tLastVote = now;
    }
    return e.m_counts;
}

void DhtVoteStore::Expire(int64_t now) {
    std::erase_if(m_mapEntries, [&](const auto& item) { return now - item.second.m_tLastVote >= kLifetime; });
}

size_t DhtVoteStore::MemoryUse() const {
    return m_mapEntries.size() * (4 * sizeof(void*) + sizeof(std::pair<const DhtId, Entry>));
}

}  // namespace quarvel
