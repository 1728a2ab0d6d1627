#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bitfield.h"
#include "core/piece_layout.h"

namespace quarvel {

// Per-block progress of one download over its PieceLayout. A piece is in
// `have` once all its blocks are done; a piece with some blocks done sits in
// the partial map instead. No lock: the owning download uses it on the
// engine thread only. Copying gives an independent clone.
class PieceState {
public:
    explicit PieceState(const PieceLayout& layout = PieceLayout());

    // Starts over with every piece set in pieces marked complete; bits past
    // the layout's piece count are ignored.
    void ResetFromPieces(const Bitfield& pieces);
    bool HasPiece(int64_t piece) const { return m_have.Get(piece); }
    // After a failed hash check: forgets a complete piece and its counts.
    void UnmarkPiece(int64_t piece);
    // Forgets one block of a piece that is not complete (a block from a
    // peer that proved to send bad data). True when it was done.
    bool UnmarkBlock(int64_t piece, int64_t block);
    bool IsBlockDone(int64_t piece, int64_t block) const;
    // True only on the call that completes the piece.
    bool MarkBlockDone(int64_t piece, int64_t block);
    // Every maximal missing run in offset order; the last ends at the total.
    std::vector<ByteRange> MissingRanges() const;
    // Empty state over a new layout, or over the current one.
    void Reset(const PieceLayout& layout);
    void Reset() { Reset(m_layout); }
    int64_t BytesDone() const { return m_nBytesDone; }
    int64_t PiecesDone() const { return m_nPiecesDone; }
    int64_t BlocksDone() const { return m_nBlocksDone; }
    int64_t RemainingBlocks() const { return m_layout.TotalBlockCount() - m_nBlocksDone; }
    int64_t MissingPieces() const { return m_layout.PieceCount() - m_nPiecesDone; }
    std::optional<BlockIndex> FirstMissingBlock() const;
    // The longest missing run, the first one on ties; none when complete.
    std::optional<ByteRange> LargestMissingRun() const;
    std::vector<int64_t> PartialPieces() const;
    // The `have` bitfield in its serialised form.
    std::string Serialize() const { return m_have.Serialize(); }
    // Takes a serialised `have` whose bit count is the piece count. On
    // failure nothing changes.
    bool Restore(std::string_view data);
    const Bitfield& Have() const { return m_have; }

    // For a URL download, which marks pieces only once their bytes are flushed.
    // True when this call completed the piece.
    bool MarkPieceDone(int64_t piece);
    // False for offsets outside the content.
    bool HasPieceAt(int64_t offset) const { return HasPiece(m_layout.PieceOfOffset(offset)); }

    const PieceLayout& Layout() const { return m_layout; }

private:
    template <typename Visit>
    void ForEachMissingRun(Visit visit) const;

    PieceLayout m_layout;
    Bitfield m_have;
    std::map<int64_t, Bitfield> m_mapPartial;
    int64_t m_nBytesDone = 0;
    int64_t m_nPiecesDone = 0;
    int64_t m_nBlocksDone = 0;
};

}  // namespace quarvel
