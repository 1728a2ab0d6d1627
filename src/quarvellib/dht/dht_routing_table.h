#pragma once
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "dht/dht_types.h"

namespace quarvel {

// True when `a` is closer to `target` than `b` (XOR distance, compared as
// an unsigned 160-bit big-endian number).
bool DhtCloser(const DhtId& target, const DhtId& a, const DhtId& b);
// Bit `index` of the id, 0 being the most significant.
int DhtBit(const DhtId& id, int index);

struct DhtContact {
    static constexpr int32_t kRttUnknown = INT_MAX;

    DhtId m_id;
    DhtEndpoint m_endpoint;
    // The 3 id bits after the bucket's prefix: contacts spread over the 8
    // slots make a bucket that covers its range evenly.
    uint8_t m_nSubPrefix = 0;
    uint8_t m_nFailCount = 0;
    bool m_bPinged = false;  // pinged by maintenance at least once
    std::array<uint8_t, 4> m_version{};
    int32_t m_nRtt = kRttUnknown;  // milliseconds
    int64_t m_tLastReply = 0;      // seconds, 0 = never
    int64_t m_tFirstSeen = 0;      // seconds
    int64_t m_nPingedMs = 0;       // when maintenance last pinged it

    bool Good() const { return m_nFailCount == 0; }
};

struct DhtBucket {
    DhtId m_start;       // the range is [m_start, m_start + 2^m_nSpan)
    int32_t m_nSpan = 0;  // bits
    std::vector<DhtContact> m_vecMain;
    std::vector<DhtContact> m_vecReplacements;
};

// The bucketed routing table. Only the bucket holding the own id splits, so
// the table is detailed near the own id and coarse far from it.
class DhtRoutingTable {
public:
    static constexpr size_t kBucketSize = 8;
    static constexpr size_t kReplacementSize = 8;
    static constexpr int kFailLimit = 10;
    static constexpr int kFailLimitUnmeasured = 2;

    enum class AddResult { kIgnored, kRefreshed, kAdded, kReplacement, kDropped };

    explicit DhtRoutingTable(const DhtId& own);
    // A new own id: the buckets are laid out again and the contacts re-added.
    void SetOwnId(const DhtId& own);

    // Adds or refreshes a contact; m_nRtt may be kRttUnknown.
    AddResult Add(const DhtContact& contact);
    // A query to the contact timed out or failed. True when it was removed.
    bool Fail(const DhtId& id, const DhtEndpoint& endpoint, bool remove);
    DhtContact* Find(const DhtId& id, const DhtEndpoint& endpoint);

    // Up to `count` contacts closest to the target, good ones (never failed)
    // first; with `goodOnly` the others are left out.
    std::vector<const DhtContact*> Closest(const DhtId& target, size_t count, bool goodOnly) const;
    // The main-list contact for the next maintenance ping: starting from a
    // bucket chosen by `start`, one never pinged, else the one pinged
    // longest ago. Null when the table is empty.
    DhtContact* NextToPing(uint32_t start);

    size_t ContactCount() const { return m_nContacts; }
    size_t ReplacementCount() const;
    // The smallest span among non-empty buckets; 160 when all are empty.
    int32_t SmallestSpan() const;
    const std::vector<DhtBucket>& Buckets() const { return m_vecBuckets; }
    size_t BucketIndex(const DhtId& id) const;
    size_t MemoryUse() const;

private:
    void Split(size_t index);
    uint8_t SubPrefix(const DhtId& id, int32_t span) const;
    bool Contains(const DhtBucket& bucket, const DhtId& id) const;
    DhtContact* Victim(std::vector<DhtContact>& list, const DhtContact& incoming) const;

    DhtId m_own;
    std::vector<DhtBucket> m_vecBuckets;
    size_t m_nContacts = 0;
};

}  // namespace quarvel
