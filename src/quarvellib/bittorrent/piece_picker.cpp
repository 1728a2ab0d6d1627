/*
 * Finds where a web seed with nothing to continue should start. It collects each run of
 * consecutive missing pieces with its byte start and byte length, then orders the runs longest
 * first. It returns the first piece of the first run whose first piece is not busy, and falls back
 * to the middle of the longest run.
 */
#include "bittorrent/piece_picker.h"

#include <algorithm>

namespace quarvel {

int64_t LongestGapStart(const PieceLayout& layout, const std::function<bool(int64_t)>& missing,
                        const std::function<bool(int64_t)>& busy) {
    struct Gap {
        int64_t m_nFirstPiece;
        int64_t m_nStart;
        int64_t m_nLength;
    };
    std::vector<Gap> gaps;
    int64_t count = layout.PieceCount();
    for (int64_t piece = 0; piece < count;) {
        if (!missing(piece)) {
            ++piece;
            continue;
        }
        int64_t first = piece;
        while (piece < count && missing(piece)) ++piece;
        int64_t begin = layout.PieceOffset(first);
        int64_t end = piece < count ? layout.PieceOffset(piece) : layout.TotalLength();
        gaps.push_back({first, begin, end - begin});
    }
    if (gaps.empty()) return -1;
    // stable_sort keeps runs of equal length in piece order, so the earlier run wins a tie.
    std::stable_sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.m_nLength > b.m_nLength; });
    for (const Gap& gap : gaps)
        if (!busy(gap.m_nFirstPiece)) return gap.m_nFirstPiece;
    const Gap& longest = gaps.front();
    // Example: with 1 MiB pieces, a run of 3.5 MiB at offset 0 gives PieceOfOffset(0 + 1.75 MiB),
    // which is piece 1.
    if (longest.m_nLength > layout.PieceLength())
        return layout.PieceOfOffset(longest.m_nStart + longest.m_nLength / 2);
    return 0;
}

}  // namespace quarvel
