/*
 * Picks where a connection of a segmented download reads next and how far it may go. NextRange
 * tries the connection's own position, then the start of the longest unclaimed gap, and finally a
 * block-aligned split of the longest gap. ReadLimit caps a read at received data, the total, or
 * another connection ahead.
 */
#include "url/range_scheduler.h"

#include <algorithm>

namespace quarvel {

std::optional<int64_t> RangeScheduler::NextRange(const ByteRangeSet& received, int64_t total, int64_t self,
                                                 const std::vector<int64_t>& others) const {
    auto standsAt = [&](int64_t position) {
        return std::find(others.begin(), others.end(), position) != others.end();
    };
    // Continue in place.
    if (self >= 0 && self < total && !received.Contains(self) && !standsAt(self)) return self;

    std::vector<ByteRange> gaps = received.Gaps(total);
    if (gaps.empty()) return std::nullopt;
    // The stable sort keeps gaps of equal length in the order Gaps returned them, so ties go to
    // the earlier one.
    std::stable_sort(gaps.begin(), gaps.end(),
                     [](const ByteRange& a, const ByteRange& b) { return a.m_nLength > b.m_nLength; });
    // A gap where another connection stands is being filled from its start.
    for (const ByteRange& gap : gaps)
        if (!standsAt(gap.m_nOffset)) return gap.m_nOffset;

    const ByteRange& longest = gaps.front();
    // The split is reached only when another connection stands at every gap's start. For example,
    // with 16384-byte blocks and a 200000-byte gap, blocks rounds up to 13, which is at least 8,
    // so the read starts 6 blocks (98304 bytes) into the gap.
    int64_t blocks = (longest.m_nLength + m_nBlockLength - 1) / m_nBlockLength;
    if (blocks < kMinSplitBlocks) return longest.m_nOffset;
    return longest.m_nOffset + blocks / 2 * m_nBlockLength;
}

int64_t RangeScheduler::ReadLimit(const ByteRangeSet& received, int64_t total, int64_t position,
                                  const std::vector<int64_t>& others) {
    // A negative total sets no size bound, so ByteRangeSet::kNone takes its place in the minimum.
    int64_t limit = std::min(received.NextCovered(position), total < 0 ? ByteRangeSet::kNone : total);
    for (int64_t other : others)
        if (other > position) limit = std::min(limit, other);
    return limit;
}

}  // namespace quarvel
