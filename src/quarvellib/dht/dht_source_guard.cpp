/*
 * Keeps two fixed-size, four-way set-associative tables whose sets are chosen by a hash seeded
 * with the random key. One table records endpoints that proved themselves, with an expiry. The
 * other holds a per-address token bucket for incoming queries. Nothing allocates after
 * construction, and a full set reuses one of its slots instead of growing.
 */
#include "dht/dht_source_guard.h"

#include <algorithm>

namespace quarvel {

namespace {

// Scrambles a 64-bit value with xor-shifts and multiplications, so that every input bit affects
// the whole output.
uint64_t Mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

}  // namespace

DhtSourceGuard::DhtSourceGuard(uint64_t hashKey)
    : m_nKey(hashKey), m_vecVerified(kVerifiedSlots), m_vecBudget(kBudgetSlots) {}

size_t DhtSourceGuard::SetOf(const std::array<uint8_t, 16>& address, uint16_t port, size_t slots) const {
    uint64_t h = m_nKey;
    // Folds the 16 address bytes in as two big-endian 8-byte words, each mixed into the running
    // hash, which starts from the key.
    for (size_t i = 0; i < 16; i += 8) {
        uint64_t word = 0;
        for (size_t k = 0; k < 8; ++k) word = word << 8 | address[i + k];
        h = Mix(h ^ word);
    }
    h = Mix(h ^ port);
    // Returns the first slot of a set of kWays consecutive slots. With 8192 slots there are 2048
    // sets, so h % 2048 = 5 gives slots 20 to 23.
    return static_cast<size_t>(h % (slots / kWays)) * kWays;
}

bool DhtSourceGuard::IsVerified(const DhtEndpoint& endpoint, int64_t nowMs) const {
    size_t set = SetOf(endpoint.m_address, endpoint.m_nPort, kVerifiedSlots);
    for (size_t i = set; i < set + kWays; ++i) {
        const Verified& v = m_vecVerified[i];
        if (v.m_bUsed && v.m_address == endpoint.m_address && v.m_nPort == endpoint.m_nPort)
            return v.m_nExpiresMs > nowMs;
    }
    return false;
}

void DhtSourceGuard::Verify(const DhtEndpoint& endpoint, int64_t nowMs) {
    size_t set = SetOf(endpoint.m_address, endpoint.m_nPort, kVerifiedSlots);
    Verified* slot = nullptr;
    for (size_t i = set; i < set + kWays; ++i) {
        Verified& v = m_vecVerified[i];
        if (v.m_bUsed && v.m_address == endpoint.m_address && v.m_nPort == endpoint.m_nPort) {
            slot = &v;
            break;
        }
        // Otherwise an unused slot, else the one closest to expiry.
        if (!slot || (slot->m_bUsed && (!v.m_bUsed || v.m_nExpiresMs < slot->m_nExpiresMs))) slot = &v;
    }
    slot->m_address = endpoint.m_address;
    slot->m_nPort = endpoint.m_nPort;
    slot->m_bUsed = true;
    // Verifying an endpoint that is already present only pushes its expiry an hour past now.
    slot->m_nExpiresMs = nowMs + kVerifiedLifetimeMs;
}

bool DhtSourceGuard::Admit(const DhtEndpoint& source, int64_t nowMs) {
    // The port is always 0 here, so every port of an address shares one set and one bucket.
    size_t set = SetOf(source.m_address, 0, kBudgetSlots);
    Budget* slot = nullptr;
    for (size_t i = set; i < set + kWays; ++i) {
        Budget& b = m_vecBudget[i];
        if (b.m_bUsed && b.m_address == source.m_address) {
            slot = &b;
            break;
        }
        if (!slot || (slot->m_bUsed && (!b.m_bUsed || b.m_nLastMs < slot->m_nLastMs))) slot = &b;
    }
    if (!slot->m_bUsed || slot->m_address != source.m_address) {
        // A newcomer evicts the quietest address of the set and starts full.
        slot->m_address = source.m_address;
        slot->m_bUsed = true;
        slot->m_nTokens = kBurst * 1000;
        slot->m_nLastMs = nowMs;
    }
    // A clock that went backwards adds nothing. Tokens count thousandths of a query, so
    // kRatePerSecond thousandths accrue each millisecond: 100 ms at 10 refills one query, capped
    // at kBurst queries.
    int64_t elapsed = std::max<int64_t>(0, nowMs - slot->m_nLastMs);
    slot->m_nTokens = std::min(kBurst * 1000, slot->m_nTokens + elapsed * kRatePerSecond);
    slot->m_nLastMs = nowMs;
    if (slot->m_nTokens < 1000) return false;
    slot->m_nTokens -= 1000;
    return true;
}

}  // namespace quarvel
