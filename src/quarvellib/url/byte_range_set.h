#pragma once
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "core/piece_layout.h"

namespace quarvel {

// Disjoint, merged byte intervals: the parts of a file already received.
class ByteRangeSet {
public:
    static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

    // Adds [begin, end); returns how many of those bytes were new.
    int64_t Add(int64_t begin, int64_t end);
    // Forgets [begin, end): bytes that proved wrong and are fetched again.
    void Remove(int64_t begin, int64_t end);
    bool Contains(int64_t position) const;
    // The first covered byte at or after position; kNone when there is none.
    int64_t NextCovered(int64_t position) const;
    // The uncovered runs of [0, total), in offset order.
    std::vector<ByteRange> Gaps(int64_t total) const;
    int64_t Covered() const { return m_nCovered; }
    void Clear();

private:
    std::map<int64_t, int64_t> m_mapRanges;  // begin -> end
    int64_t m_nCovered = 0;
};

}  // namespace quarvel
