/*
 * Keeps a Kademlia-style routing table whose buckets each cover a power-of-two range of 160-bit
 * ids. The buckets are held sorted by start so BucketIndex can binary-search them. Add finds the
 * bucket for an id and refreshes or inserts the contact; when the bucket is full it splits the one
 * holding the own id, or else replaces a weaker contact or falls back to the replacement list.
 * Fail counts timeouts, removes contacts and promotes the best replacement. Closest, NextToPing
 * and the counters only read the buckets.
 */
#include "dht/dht_routing_table.h"

#include <algorithm>

namespace quarvel {

bool DhtCloser(const DhtId& target, const DhtId& a, const DhtId& b) {
    // XOR distances are compared one 32-bit word at a time, most significant first. Equal ids give
    // false, keeping the order strict for std::sort.
    for (size_t i = 0; i < 5; ++i) {
        uint32_t da = a.m_words[i] ^ target.m_words[i];
        uint32_t db = b.m_words[i] ^ target.m_words[i];
        if (da != db) return da < db;
    }
    return false;
}

int DhtBit(const DhtId& id, int index) {
    // Out-of-range indexes read as 0 instead of touching memory outside the five words.
    if (index < 0 || index >= 160) return 0;
    // Index 33 reads word 1, shifted by 30: the second-highest bit of that word.
    return (id.m_words[index / 32] >> (31 - index % 32)) & 1;
}

namespace {

// Same top `bits` bits.
bool SamePrefix(const DhtId& a, const DhtId& b, int bits) {
    for (int w = 0; w < 5 && bits > 0; ++w, bits -= 32) {
        // A partial word keeps only its top bits, so bits 5 gives mask 0xF8000000. Whole words use
        // a literal mask to avoid a shift by 32. A count of 0 or less compares nothing and returns
        // true.
        uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
        if ((a.m_words[w] ^ b.m_words[w]) & mask) return false;
    }
    return true;
}

// Same bit numbering as DhtBit, 0 being the most significant.
void SetBit(DhtId& id, int index) { id.m_words[index / 32] |= 1u << (31 - index % 32); }

}  // namespace

DhtRoutingTable::DhtRoutingTable(const DhtId& own) { SetOwnId(own); }

void DhtRoutingTable::SetOwnId(const DhtId& own) {
    // Contacts are copied out because the buckets are rebuilt below. Re-adding may refuse or drop
    // some, and Add rebuilds the counter.
    std::vector<DhtContact> old;
    for (DhtBucket& b : m_vecBuckets) {
        for (DhtContact& c : b.m_vecMain) old.push_back(c);
        for (DhtContact& c : b.m_vecReplacements) old.push_back(c);
    }
    m_own = own;
    m_nContacts = 0;
    // 32 buckets of 2^155 ids each cover the space from the start.
    m_vecBuckets.assign(32, DhtBucket{});
    for (uint32_t i = 0; i < 32; ++i) {
        // Bucket i starts at i << 27 in the top word; 32 buckets of 2^155 ids make exactly 2^160.
        m_vecBuckets[i].m_start.m_words[0] = i * 0x08000000u;
        m_vecBuckets[i].m_nSpan = 155;
    }
    for (const DhtContact& c : old) Add(c);
}

bool DhtRoutingTable::Contains(const DhtBucket& bucket, const DhtId& id) const {
    // An id belongs to the bucket when it shares the first 160 - span bits with the start; span
    // 155 compares the top 5 bits.
    return SamePrefix(bucket.m_start, id, 160 - bucket.m_nSpan);
}

uint8_t DhtRoutingTable::SubPrefix(const DhtId& id, int32_t span) const {
    // The three bits right after the bucket's prefix, e.g. bits 5, 6 and 7 for span 155. Add
    // splits only while span is above 3, so first + 2 never exceeds 159.
    int first = 160 - span;
    return static_cast<uint8_t>((DhtBit(id, first) << 2) | (DhtBit(id, first + 1) << 1) | DhtBit(id, first + 2));
}

size_t DhtRoutingTable::BucketIndex(const DhtId& id) const {
    // Finds the first bucket starting after the id and steps back one. This relies on Split
    // inserting each upper half right after its lower half.
    auto it = std::upper_bound(m_vecBuckets.begin(), m_vecBuckets.end(), id,
                               [](const DhtId& v, const DhtBucket& b) { return v < b.m_start; });
    return it == m_vecBuckets.begin() ? 0 : static_cast<size_t>(it - m_vecBuckets.begin()) - 1;
}

void DhtRoutingTable::Split(size_t index) {
    DhtBucket upper;
    {
        DhtBucket& lower = m_vecBuckets[index];
        // Span 155 becomes 154, and the upper half's start gets bit 5 set: the first bit after the
        // old prefix.
        lower.m_nSpan -= 1;
        upper.m_start = lower.m_start;
        SetBit(upper.m_start, 160 - lower.m_nSpan - 1);
        upper.m_nSpan = lower.m_nSpan;
        int bit = 160 - lower.m_nSpan - 1;
        for (auto* list : {&lower.m_vecMain, &lower.m_vecReplacements}) {
            auto& target = list == &lower.m_vecMain ? upper.m_vecMain : upper.m_vecReplacements;
            // Contacts with that bit clear stay, in their old order, and the rest move up.
            // Sub-prefixes are recomputed on both sides because the prefix grew by one bit.
            auto moved = std::stable_partition(list->begin(), list->end(),
                                               [&](const DhtContact& c) { return DhtBit(c.m_id, bit) == 0; });
            target.assign(moved, list->end());
            list->erase(moved, list->end());
            for (DhtContact& c : *list) c.m_nSubPrefix = SubPrefix(c.m_id, lower.m_nSpan);
            for (DhtContact& c : target) c.m_nSubPrefix = SubPrefix(c.m_id, upper.m_nSpan);
        }
    }
    // The insert may reallocate the vector, which is why the reference to the lower bucket is
    // confined to the block above.
    m_vecBuckets.insert(m_vecBuckets.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(upper));
}

// The contact to give way to a newcomer: any that has failed; else, when the
// newcomer's slot is taken, the slowest in that slot if it is at least twice
// as slow as the newcomer; else (slot free) the slowest among slots holding
// more than one contact, so that the bucket spreads over its range.
DhtContact* DhtRoutingTable::Victim(std::vector<DhtContact>& list, const DhtContact& incoming) const {
    // A contact with any failure goes first, in list order, before round-trip times are
    // considered.
    for (DhtContact& c : list)
        if (c.m_nFailCount > 0) return &c;
    std::array<int, 8> perSlot{};
    for (const DhtContact& c : list) ++perSlot[c.m_nSubPrefix & 7];
    DhtContact* victim = nullptr;
    if (perSlot[incoming.m_nSubPrefix & 7] > 0) {
        for (DhtContact& c : list)
            if (c.m_nSubPrefix == incoming.m_nSubPrefix && (!victim || c.m_nRtt > victim->m_nRtt)) victim = &c;
        // The slot's slowest contact yields only if half its time is below the newcomer's: 300 ms
        // yields to 120 ms (150 is not below 120) but not to 200 ms. A newcomer with unknown time
        // (INT_MAX) never wins here.
        if (victim && victim->m_nRtt / 2 < incoming.m_nRtt) victim = nullptr;
        return victim;
    }
    for (DhtContact& c : list)
        if (perSlot[c.m_nSubPrefix & 7] > 1 && (!victim || c.m_nRtt > victim->m_nRtt)) victim = &c;
    return victim;
}

DhtRoutingTable::AddResult DhtRoutingTable::Add(const DhtContact& contact) {
    // The own id and port 0 are never stored.
    if (contact.m_id == m_own || contact.m_endpoint.m_nPort == 0) return AddResult::kIgnored;
    // A split changes which bucket covers the id, so each round looks it up again.
    for (;;) {
        size_t index = BucketIndex(contact.m_id);
        DhtBucket& bucket = m_vecBuckets[index];
        for (auto* list : {&bucket.m_vecMain, &bucket.m_vecReplacements}) {
            for (DhtContact& c : *list) {
                bool sameId = c.m_id == contact.m_id;
                bool sameEndpoint = c.m_endpoint == contact.m_endpoint;
                if (sameId && sameEndpoint) {
                    c.m_nFailCount = 0;
                    c.m_tLastReply = std::max(c.m_tLastReply, contact.m_tLastReply);
                    // An unknown new time leaves the stored one. Otherwise the stored time moves a
                    // quarter of the way: 100 ms stored and 200 ms measured give 125. 64-bit
                    // arithmetic keeps the sum from overflowing.
                    if (contact.m_nRtt != DhtContact::kRttUnknown)
                        c.m_nRtt = c.m_nRtt == DhtContact::kRttUnknown
                                       ? contact.m_nRtt
                                       : static_cast<int32_t>((int64_t{contact.m_nRtt} + 3 * int64_t{c.m_nRtt}) / 4);
                    if (contact.m_version != std::array<uint8_t, 4>{}) c.m_version = contact.m_version;
                    return AddResult::kRefreshed;
                }
                // One id per endpoint and one endpoint per id within a
                // bucket: a stranger cannot take over a known contact by
                // naming its id, nor fill a bucket from one address.
                if (sameId || sameEndpoint) return AddResult::kIgnored;
            }
        }
        DhtContact incoming = contact;
        // The slot is computed for this bucket's span, and any fail count from the caller is
        // dropped.
        incoming.m_nSubPrefix = SubPrefix(contact.m_id, bucket.m_nSpan);
        incoming.m_nFailCount = 0;
        if (bucket.m_vecMain.size() < kBucketSize) {
            bucket.m_vecMain.push_back(incoming);
            ++m_nContacts;
            return AddResult::kAdded;
        }
        // Only the bucket holding the own id splits, and never below span 3, which leaves room for
        // three sub-prefix bits.
        if (Contains(bucket, m_own) && bucket.m_nSpan > 3) {
            Split(index);
            continue;
        }
        if (DhtContact* victim = Victim(bucket.m_vecMain, incoming)) {
            *victim = incoming;
            return AddResult::kAdded;
        }
        if (bucket.m_vecReplacements.size() < kReplacementSize) {
            bucket.m_vecReplacements.push_back(incoming);
            return AddResult::kReplacement;
        }
        if (DhtContact* victim = Victim(bucket.m_vecReplacements, incoming)) {
            *victim = incoming;
            return AddResult::kReplacement;
        }
        return AddResult::kDropped;
    }
}

bool DhtRoutingTable::Fail(const DhtId& id, const DhtEndpoint& endpoint, bool remove) {
    DhtBucket& bucket = m_vecBuckets[BucketIndex(id)];
    for (auto* list : {&bucket.m_vecMain, &bucket.m_vecReplacements}) {
        bool main = list == &bucket.m_vecMain;
        for (size_t i = 0; i < list->size(); ++i) {
            DhtContact& c = (*list)[i];
            if (c.m_id != id || c.m_endpoint != endpoint) continue;
            // Saturates at 255, so the 8-bit counter never wraps to 0 and looks good again.
            if (c.m_nFailCount < 255) ++c.m_nFailCount;
            int limit = c.m_nRtt == DhtContact::kRttUnknown ? kFailLimitUnmeasured : kFailLimit;
            // A main-list contact is dropped on its first failure when a replacement is waiting.
            // Otherwise it goes after 2 failures if its time was never measured, or after 10 if it
            // was.
            bool drop = remove || c.m_nFailCount >= limit || (main && !bucket.m_vecReplacements.empty());
            if (!drop) return false;
            list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
            if (main) {
                --m_nContacts;
                auto& repl = bucket.m_vecReplacements;
                // The replacement with the fewest failures wins, with lower round-trip time
                // breaking ties. With no replacements the bucket simply shrinks.
                auto best = std::min_element(repl.begin(), repl.end(), [](const DhtContact& a, const DhtContact& b) {
                    return a.m_nFailCount != b.m_nFailCount ? a.m_nFailCount < b.m_nFailCount : a.m_nRtt < b.m_nRtt;
                });
                if (best != repl.end()) {
                    bucket.m_vecMain.push_back(*best);
                    repl.erase(best);
                    ++m_nContacts;
                }
            }
            return true;
        }
    }
    // Unknown contacts are left alone and report false.
    return false;
}

DhtContact* DhtRoutingTable::Find(const DhtId& id, const DhtEndpoint& endpoint) {
    DhtBucket& bucket = m_vecBuckets[BucketIndex(id)];
    for (auto* list : {&bucket.m_vecMain, &bucket.m_vecReplacements})
        for (DhtContact& c : *list)
            if (c.m_id == id && c.m_endpoint == endpoint) return &c;
    return nullptr;
}

std::vector<const DhtContact*> DhtRoutingTable::Closest(const DhtId& target, size_t count, bool goodOnly) const {
    std::vector<const DhtContact*> found;
    if (count == 0) return found;
    // Walk outwards from the target's bucket, good contacts in the first
    // pass, the others in a second one.
    size_t home = BucketIndex(target);
    // Pass 0 collects good main-list contacts and pass 1 the failed ones; replacements are never
    // returned. Buckets are taken whole, so found can exceed count.
    for (int pass = 0; pass < (goodOnly ? 1 : 2) && found.size() < count; ++pass) {
        for (size_t step = 0; found.size() < count; ++step) {
            bool any = false;
            for (int side = 0; side < 2; ++side) {
                // Step 0 visits only the home bucket, so it is not read twice.
                if (step == 0 && side == 1) continue;
                size_t i;
                if (side == 0) {
                    if (home + step >= m_vecBuckets.size()) continue;
                    i = home + step;
                } else {
                    if (step > home) continue;
                    i = home - step;
                }
                any = true;
                for (const DhtContact& c : m_vecBuckets[i].m_vecMain)
                    if (c.Good() == (pass == 0)) found.push_back(&c);
            }
            // Stops once both directions have run off the ends of the table.
            if (!any) break;
        }
    }
    std::sort(found.begin(), found.end(),
              [&](const DhtContact* a, const DhtContact* b) { return DhtCloser(target, a->m_id, b->m_id); });
    // Good contacts were all gathered first, so a cut keeps them ahead.
    if (found.size() > count) {
        // Good contacts go first, keeping distance order within each group, before the cut to
        // count.
        std::stable_partition(found.begin(), found.end(), [](const DhtContact* c) { return c->Good(); });
        found.resize(count);
        // Re-sorted so the kept contacts come back strictly by distance.
        std::sort(found.begin(), found.end(),
                  [&](const DhtContact* a, const DhtContact* b) { return DhtCloser(target, a->m_id, b->m_id); });
    }
    return found;
}

DhtContact* DhtRoutingTable::NextToPing(uint32_t start) {
    DhtContact* oldest = nullptr;
    size_t n = m_vecBuckets.size();
    for (size_t k = 0; k < n; ++k) {
        // Wraps around from bucket start % n. The first never-pinged contact ends the scan at
        // once.
        for (DhtContact& c : m_vecBuckets[(start + k) % n].m_vecMain) {
            if (!c.m_bPinged) return &c;
            if (!oldest || c.m_nPingedMs < oldest->m_nPingedMs) oldest = &c;
        }
    }
    return oldest;
}

size_t DhtRoutingTable::ReplacementCount() const {
    size_t n = 0;
    for (const DhtBucket& b : m_vecBuckets) n += b.m_vecReplacements.size();
    return n;
}

int32_t DhtRoutingTable::SmallestSpan() const {
    int32_t span = 160;
    for (const DhtBucket& b : m_vecBuckets)
        if (!b.m_vecMain.empty()) span = std::min(span, b.m_nSpan);
    return span;
}

size_t DhtRoutingTable::MemoryUse() const {
    // Counts reserved capacity, not only the elements in use.
    size_t bytes = m_vecBuckets.capacity() * sizeof(DhtBucket);
    for (const DhtBucket& b : m_vecBuckets)
        bytes += (b.m_vecMain.capacity() + b.m_vecReplacements.capacity()) * sizeof(DhtContact);
    return bytes;
}

}  // namespace quarvel
