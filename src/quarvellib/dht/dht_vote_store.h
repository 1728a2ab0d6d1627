#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include "dht/dht_bloom_filter.h"
#include "dht/dht_types.h"

namespace quarvel {

// Ratings (1 to 5) of targets, each voter address counted at most once per
// rating of a target through a bloom filter of voter digests.
class DhtVoteStore {
public:
    // Fixed count, so the store is bounded: about 1.3 KiB per entry.
    static constexpr size_t kMaxEntries = 1000;
    static constexpr int64_t kLifetime = 7200;  // seconds without a vote

    struct Entry {
        std::array<DhtBloomFilter, 5> m_voters;
        std::array<uint32_t, 5> m_counts{};
        int64_t m_tLastVote = 0;
    };

    // Vote 0 only reads; above 5 counts as 5, below 0 as 1. `voterDigest`
    // is the SHA-1 (20 bytes) identifying the voter. Returns the counts.
    std::array<uint32_t, 5> Vote(const DhtId& target, int64_t vote, const uint8_t* voterDigest, int64_t now);
    void Expire(int64_t now);
    size_t Size() const { return m_mapEntries.size(); }
    size_t MemoryUse() const;

private:
    std::map<DhtId, Entry> m_mapEntries;
};

}  // namespace quarvel
