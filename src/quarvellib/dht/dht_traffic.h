#pragma once
#include <cstddef>
#include <cstdint>

namespace quarvel {

struct DhtCounter {
    uint32_t m_nCount = 0;
    uint64_t m_nBytes = 0;
    void Add(size_t bytes) {
        ++m_nCount;
        m_nBytes += bytes;
    }
};

// What the node received and sent, for the diagnostic dump only.
struct DhtTraffic {
    DhtCounter m_receivedQueries;
    DhtCounter m_receivedReplies;
    DhtCounter m_noQuota;     // dropped: the node-wide quota was spent
    DhtCounter m_overBudget;  // dropped: the source's own budget was spent
    DhtCounter m_invalid;
    DhtCounter m_sentQueries;
    DhtCounter m_sentReplies;
    // Queries refused, by reason.
    DhtCounter m_missingId;
    DhtCounter m_badPort;
    DhtCounter m_missingInfoHash;
    DhtCounter m_missingToken;
    DhtCounter m_badToken;
    DhtCounter m_notIpv4;
};

}  // namespace quarvel
