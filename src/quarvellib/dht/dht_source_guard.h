#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dht/dht_types.h"

namespace quarvel {

// What this node knows about the sources of its queries, in fixed-size
// tables so that strangers cost no allocation:
//
// - Verified endpoints. A UDP source address can be forged, so a node that
//   answered every query in full would reflect traffic at whoever is named
//   as the source. An endpoint counts as verified once it answered one of
//   our queries (the reply matched a transaction sent there) or presented a
//   valid token; until then its replies are held to a small multiple of its
//   query's size. Entries expire and the oldest of a set is evicted.
//
// - A query budget per source address: a token bucket of kRatePerSecond
//   queries a second with a burst of kBurst, so that one address cannot use
//   the whole node. Ports are ignored: changing the port buys no budget.
//
// Both tables are indexed by a keyed hash, the key drawn at random, so that
// a sender cannot choose addresses that collide on purpose.
class DhtSourceGuard {
public:
    static constexpr size_t kVerifiedSlots = 8192;
    static constexpr int64_t kVerifiedLifetimeMs = 3600 * 1000;
    static constexpr size_t kBudgetSlots = 8192;
    static constexpr int64_t kRatePerSecond = 10;
    static constexpr int64_t kBurst = 40;
    // An unverified source gets replies of at most this many times the size
    // of its query.
    static constexpr size_t kAmplification = 4;

    explicit DhtSourceGuard(uint64_t hashKey);

    bool IsVerified(const DhtEndpoint& endpoint, int64_t nowMs) const;
    void Verify(const DhtEndpoint& endpoint, int64_t nowMs);
    // Takes one query from the source's budget; false when it is spent.
    bool Admit(const DhtEndpoint& source, int64_t nowMs);

    size_t MemoryUse() const {
        return m_vecVerified.capacity() * sizeof(Verified) + m_vecBudget.capacity() * sizeof(Budget);
    }

private:
    static constexpr size_t kWays = 4;  // slots per set
    struct Verified {
        std::array<uint8_t, 16> m_address{};
        uint16_t m_nPort = 0;
        bool m_bUsed = false;
        int64_t m_nExpiresMs = 0;
    };
    struct Budget {
        std::array<uint8_t, 16> m_address{};
        bool m_bUsed = false;
        int64_t m_nTokens = 0;  // thousandths of a query
        int64_t m_nLastMs = 0;
    };
    size_t SetOf(const std::array<uint8_t, 16>& address, uint16_t port, size_t slots) const;

    uint64_t m_nKey;
    std::vector<Verified> m_vecVerified;
    std::vector<Budget> m_vecBudget;
};

}  // namespace quarvel
