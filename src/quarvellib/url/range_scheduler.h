#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "url/byte_range_set.h"

namespace quarvel {

// Chooses where a connection of a segmented download reads next: on where
// it stands if it can, else at the start of the longest gap nobody is about
// to run into, else in the middle of the longest gap.
class RangeScheduler {
public:
    // Gaps of fewer blocks than this are not split.
    static constexpr int64_t kMinSplitBlocks = 8;

    explicit RangeScheduler(int64_t blockLength) : m_nBlockLength(blockLength) {}

    // `self` is the connection's current position (-1 for a new one);
    // `others` the positions of the download's other connections. None when
    // nothing is missing.
    std::optional<int64_t> NextRange(const ByteRangeSet& received, int64_t total, int64_t self,
                                     const std::vector<int64_t>& others) const;

    // How far a connection at `position` may read before it reaches data
    // already received or another connection's position.
    static int64_t ReadLimit(const ByteRangeSet& received, int64_t total, int64_t position,
                             const std::vector<int64_t>& others);

private:
    int64_t m_nBlockLength;
};

}  // namespace quarvel
