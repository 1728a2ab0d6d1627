/*
 * Holds disjoint half-open byte intervals in a map from begin to end, with m_nCovered kept equal
 * to their total length. Add absorbs every overlapping or touching interval and returns the number
 * of newly covered bytes. Remove cuts an interval out and splits ranges that straddle its edges.
 * Contains, NextCovered and Gaps read the map without changing it.
 */
#include "url/byte_range_set.h"

#include <algorithm>

namespace quarvel {

int64_t ByteRangeSet::Add(int64_t begin, int64_t end) {
    if (end <= begin) return 0;
    int64_t before = m_nCovered;
    // The range just before upper_bound(begin) is the only earlier one that can reach begin.
    auto it = m_mapRanges.upper_bound(begin);
    if (it != m_mapRanges.begin()) {
        auto previous = std::prev(it);
        // Using >= merges touching ranges, so adding [10,20) to [0,10) gives [0,20).
        if (previous->second >= begin) {
            begin = previous->first;
            end = std::max(end, previous->second);
            m_nCovered -= previous->second - previous->first;
            it = m_mapRanges.erase(previous);
        }
    }
    while (it != m_mapRanges.end() && it->first <= end) {
        end = std::max(end, it->second);
        m_nCovered -= it->second - it->first;
        it = m_mapRanges.erase(it);
    }
    m_mapRanges.emplace(begin, end);
    m_nCovered += end - begin;
    // Example: with [0,10) and [15,30) present, Add(5,20) leaves [0,30), so covered grows from 25
    // to 30 and 5 is returned.
    return m_nCovered - before;
}

void ByteRangeSet::Remove(int64_t begin, int64_t end) {
    if (end <= begin) return;
    auto it = m_mapRanges.upper_bound(begin);
    // Stepping back catches a range that starts before begin and overlaps it.
    if (it != m_mapRanges.begin()) --it;
    while (it != m_mapRanges.end() && it->first < end) {
        int64_t first = it->first;
        int64_t last = it->second;
        if (last <= begin) {
            ++it;
            continue;
        }
        m_nCovered -= last - first;
        it = m_mapRanges.erase(it);
        if (first < begin) {
            m_mapRanges.emplace(first, begin);
            m_nCovered += begin - first;
        }
        // Remove(5,8) on [0,10) leaves [0,5) and [8,10). Because ranges are disjoint, none after a
        // straddling one can start before end, so the loop stops.
        if (last > end) {
            m_mapRanges.emplace(end, last);
            m_nCovered += last - end;
            break;
        }
    }
}

bool ByteRangeSet::Contains(int64_t position) const {
    auto it = m_mapRanges.upper_bound(position);
    if (it == m_mapRanges.begin()) return false;
    // Ends are exclusive, so the position equal to an end is not covered.
    return std::prev(it)->second > position;
}

int64_t ByteRangeSet::NextCovered(int64_t position) const {
    if (Contains(position)) return position;
    auto it = m_mapRanges.upper_bound(position);
    return it == m_mapRanges.end() ? kNone : it->first;
}

std::vector<ByteRange> ByteRangeSet::Gaps(int64_t total) const {
    std::vector<ByteRange> gaps;
    int64_t cursor = 0;
    for (const auto& [begin, end] : m_mapRanges) {
        // Gaps are reported only inside [0,total), and a range reaching past total leaves no
        // trailing gap.
        if (begin >= total) break;
        if (begin > cursor) gaps.push_back({cursor, begin - cursor});
        cursor = std::max(cursor, end);
    }
    if (cursor < total) gaps.push_back({cursor, total - cursor});
    return gaps;
}

void ByteRangeSet::Clear() {
    m_mapRanges.clear();
    m_nCovered = 0;
}

}  // namespace quarvel
