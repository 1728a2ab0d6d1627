/*
 * Keeps one lookup's candidates sorted by distance to the target and hands them out for querying.
 * The caller feeds contacts to Add, takes queries from Next, maps a reply's source back with Find,
 * and reports each outcome with Replied, Failed or Slow. Done says when to stop, and
 * AnnounceTargets then picks the token holders. m_nInFlight counts queried candidates that are not
 * slow; Settle and Slow each release a query's slot at most once.
 */
#include "dht/dht_lookup.h"

#include <algorithm>

#include "dht/dht_routing_table.h"

namespace quarvel {

DhtLookup::DhtLookup(uint32_t serial, Kind kind, const DhtId& target, const DhtId& own, size_t maxInFlight,
                     int64_t startMs)
    : m_nSerial(serial), m_nKind(kind), m_target(target), m_own(own), m_nMaxInFlight(maxInFlight),
      m_nStartMs(startMs) {}

void DhtLookup::Add(const DhtId& id, const DhtEndpoint& endpoint) {
    if (id == m_own) return;
    for (const Candidate& c : m_vecCandidates)
        if (c.m_id == id || c.m_endpoint == endpoint) return;
    // Ties in distance (only equal ids) were refused above; the list stays
    // strictly ordered.
    size_t at = static_cast<size_t>(
        std::upper_bound(m_vecCandidates.begin(), m_vecCandidates.end(), id,
                         [&](const DhtId& v, const Candidate& c) { return DhtCloser(m_target, v, c.m_id); }) -
        m_vecCandidates.begin());
    // Only kQueried candidates are protected here; replied or failed ones can be evicted. Example:
    // the list holds 64, the newcomer belongs at 10, and 63 is queried but 62 is not, so 62 is
    // erased.
    if (m_vecCandidates.size() >= kMaxCandidates) {
        // A candidate in flight must not be pushed out: its reply would find
        // nothing. Drop the farthest one that is not, if it is farther than
        // the newcomer.
        size_t far = m_vecCandidates.size();
        while (far > at && m_vecCandidates[far - 1].m_nState == State::kQueried) --far;
        // Every candidate farther than the newcomer is in flight, so the newcomer is refused.
        if (far == at) return;
        m_vecCandidates.erase(m_vecCandidates.begin() + static_cast<std::ptrdiff_t>(far - 1));
    }
    Candidate c;
    c.m_id = id;
    c.m_endpoint = endpoint;
    m_vecCandidates.insert(m_vecCandidates.begin() + static_cast<std::ptrdiff_t>(at), std::move(c));
}

DhtLookup::Candidate* DhtLookup::Next() {
    if (m_nInFlight >= m_nMaxInFlight) return nullptr;
    size_t busy = 0;  // replied or in flight among the closest
    for (Candidate& c : m_vecCandidates) {
        // Once K of the closest have replied or are in flight, nothing farther is handed out.
        // Failed candidates do not count, so the window slides past them.
        if (busy >= kK) return nullptr;
        switch (c.m_nState) {
            case State::kReplied:
            case State::kQueried:
                ++busy;
                break;
            case State::kNew:
                c.m_nState = State::kQueried;
                ++m_nInFlight;
                return &c;
            default:
                break;
        }
    }
    return nullptr;
}

DhtLookup::Candidate* DhtLookup::Find(const DhtEndpoint& endpoint) {
    for (Candidate& c : m_vecCandidates)
        if (c.m_endpoint == endpoint) return &c;
    return nullptr;
}

void DhtLookup::Settle(Candidate& c) {
    // A slow query already gave its slot back in Slow, so it must not be released twice.
    if (c.m_nState == State::kQueried && !c.m_bSlow && m_nInFlight > 0) --m_nInFlight;
}

void DhtLookup::Replied(Candidate& c, std::string_view token) {
    Settle(c);
    c.m_nState = State::kReplied;
    // An over-long token leaves the candidate replied but tokenless, so AnnounceTargets skips it.
    if (token.size() <= kMaxToken) c.m_strToken.assign(token);
}

void DhtLookup::Failed(Candidate& c) {
    Settle(c);
    c.m_nState = State::kFailed;
}

void DhtLookup::Slow(Candidate& c) {
    if (c.m_nState != State::kQueried || c.m_bSlow) return;
    c.m_bSlow = true;
    if (m_nInFlight > 0) --m_nInFlight;
}

bool DhtLookup::Done() const {
    // Slow queries too: their answers still count.
    for (const Candidate& c : m_vecCandidates)
        if (c.m_nState == State::kQueried) return false;
    // Failed candidates are passed over. Example: the closest order new, replied gives false.
    // Eight replied before any new one gives true.
    size_t replied = 0;
    for (const Candidate& c : m_vecCandidates) {
        if (replied >= kK) break;
        if (c.m_nState == State::kNew) return false;
        if (c.m_nState == State::kReplied) ++replied;
    }
    return true;
}

std::vector<const DhtLookup::Candidate*> DhtLookup::AnnounceTargets() const {
    std::vector<const Candidate*> out;
    for (const Candidate& c : m_vecCandidates) {
        if (out.size() >= kK) break;
        if (c.m_nState == State::kReplied && !c.m_strToken.empty()) out.push_back(&c);
    }
    return out;
}

size_t DhtLookup::MemoryUse() const {
    size_t bytes = sizeof(*this) + m_vecCandidates.capacity() * sizeof(Candidate) + m_strName.capacity();
    // Token capacities of 15 or less are taken as held inside the string object and add nothing.
    for (const Candidate& c : m_vecCandidates) bytes += c.m_strToken.capacity() > 15 ? c.m_strToken.capacity() : 0;
    return bytes;
}

}  // namespace quarvel
