/*
 * Tracks which blocks of a download are done over a PieceLayout. Complete pieces are bits in one
 * bitfield, and started pieces hold per-block bitfields in an ordered map, beside running totals
 * of bytes, blocks and pieces. Marking the last block of a piece moves it from the map into the
 * bitfield, and unmarking subtracts what marking added, so the totals stay in step with both
 * structures. The missing-range queries walk both in offset order. Serialize and Restore carry
 * only the complete-piece bitfield.
 */
#include "core/piece_state.h"

namespace quarvel {

PieceState::PieceState(const PieceLayout& layout) { Reset(layout); }

void PieceState::Reset(const PieceLayout& layout) {
    m_layout = layout;
    m_have.Resize(layout.PieceCount());
    m_mapPartial.clear();
    m_nBytesDone = 0;
    m_nPiecesDone = 0;
    m_nBlocksDone = 0;
}

void PieceState::ResetFromPieces(const Bitfield& pieces) {
    // Counts are rebuilt by marking each piece; the loop runs to this layout's piece count, which
    // is why extra bits are ignored.
    Reset();
    for (int64_t piece = 0; piece < m_have.Size(); ++piece) {
        if (pieces.Get(piece)) MarkPieceDone(piece);
    }
}

void PieceState::UnmarkPiece(int64_t piece) {
    // A piece is either in `have` or in the partial map, so a partial piece is left alone here and
    // a complete one has no partial entry to clear.
    if (!m_have.Get(piece)) return;
    m_have.Set(piece, false);
    m_nBytesDone -= m_layout.PieceSize(piece);
    m_nPiecesDone -= 1;
    m_nBlocksDone -= m_layout.BlocksInPiece(piece);
}

bool PieceState::UnmarkBlock(int64_t piece, int64_t block) {
    auto it = m_mapPartial.find(piece);
    if (it == m_mapPartial.end() || !it->second.Get(block)) return false;
    it->second.Set(block, false);
    m_nBytesDone -= m_layout.BlockSize(piece, block);
    m_nBlocksDone -= 1;
    // An emptied bitfield is erased, so the map only holds pieces with at least one block done.
    if (it->second.NoneSet()) m_mapPartial.erase(it);
    return true;
}

bool PieceState::IsBlockDone(int64_t piece, int64_t block) const {
    // A complete piece has no partial entry; any in-range block of it counts as done.
    if (m_have.Get(piece)) return block >= 0 && block < m_layout.BlocksInPiece(piece);
    auto it = m_mapPartial.find(piece);
    return it != m_mapPartial.end() && it->second.Get(block);
}

bool PieceState::MarkBlockDone(int64_t piece, int64_t block) {
    if (piece < 0 || piece >= m_have.Size() || m_have.Get(piece)) return false;
    int64_t blocks = m_layout.BlocksInPiece(piece);
    if (block < 0 || block >= blocks) return false;
    // The first block of a piece creates its bitfield, sized to that piece's block count; a
    // repeated block returns false and counts nothing twice.
    auto it = m_mapPartial.try_emplace(piece, blocks).first;
    if (it->second.Get(block)) return false;
    it->second.Set(block);
    m_nBytesDone += m_layout.BlockSize(piece, block);
    m_nBlocksDone += 1;
    if (!it->second.AllSet()) return false;
    // When the last block lands the piece moves to `have`; its bytes and blocks were already
    // counted block by block.
    m_mapPartial.erase(it);
    m_have.Set(piece);
    m_nPiecesDone += 1;
    return true;
}

bool PieceState::MarkPieceDone(int64_t piece) {
    if (piece < 0 || piece >= m_have.Size() || m_have.Get(piece)) return false;
    int64_t blocks = m_layout.BlocksInPiece(piece);
    // Going through MarkBlockDone keeps counts exact when some blocks were already done: those
    // return false and add nothing.
    for (int64_t block = 0; block < blocks; ++block) MarkBlockDone(piece, block);
    return true;
}

template <typename Visit>
void PieceState::ForEachMissingRun(Visit visit) const {
    ByteRange run;
    // Adjacent missing spans merge; a gap hands the finished run to visit. Piece 0 wholly missing
    // plus block 0 of partial piece 1 gives one run from 0 to that block's end.
    auto extend = [&](int64_t offset, int64_t length) {
        if (run.m_nLength > 0 && run.m_nOffset + run.m_nLength == offset) {
            run.m_nLength += length;
            return;
        }
        if (run.m_nLength > 0) visit(run);
        run = ByteRange{offset, length};
    };
    // The map is ordered and pieces rise, so this iterator only moves forward and the walk stays
    // linear.
    auto partial = m_mapPartial.begin();
    for (int64_t piece = 0; piece < m_have.Size(); ++piece) {
        if (m_have.Get(piece)) continue;
        while (partial != m_mapPartial.end() && partial->first < piece) ++partial;
        if (partial == m_mapPartial.end() || partial->first != piece) {
            // A missing piece with no partial entry is missing whole, as one span.
            extend(m_layout.PieceOffset(piece), m_layout.PieceSize(piece));
            continue;
        }
        int64_t blocks = m_layout.BlocksInPiece(piece);
        for (int64_t block = 0; block < blocks; ++block) {
            if (!partial->second.Get(block)) {
                extend(m_layout.BlockOffset(piece, block), m_layout.BlockSize(piece, block));
            }
        }
    }
    if (run.m_nLength > 0) visit(run);
}

std::vector<ByteRange> PieceState::MissingRanges() const {
    std::vector<ByteRange> ranges;
    ForEachMissingRun([&](const ByteRange& run) { ranges.push_back(run); });
    return ranges;
}

std::optional<ByteRange> PieceState::LargestMissingRun() const {
    std::optional<ByteRange> best;
    ForEachMissingRun([&](const ByteRange& run) {
        // Strict > keeps the earlier run on ties.
        if (!best || run.m_nLength > best->m_nLength) best = run;
    });
    return best;
}

std::optional<BlockIndex> PieceState::FirstMissingBlock() const {
    for (int64_t piece = 0; piece < m_have.Size(); ++piece) {
        if (m_have.Get(piece)) continue;
        auto it = m_mapPartial.find(piece);
        if (it == m_mapPartial.end()) return BlockIndex{piece, 0};
        for (int64_t block = 0; block < it->second.Size(); ++block) {
            if (!it->second.Get(block)) return BlockIndex{piece, block};
        }
    }
    return std::nullopt;
}

std::vector<int64_t> PieceState::PartialPieces() const {
    std::vector<int64_t> pieces;
    pieces.reserve(m_mapPartial.size());
    for (const auto& entry : m_mapPartial) pieces.push_back(entry.first);
    return pieces;
}

bool PieceState::Restore(std::string_view data) {
    Bitfield have;
    // Deserialising into a local leaves the state untouched on any failure; input of 4 bytes or
    // fewer is rejected outright.
    if (data.size() <= 4 || !have.Deserialize(data) || have.Size() != m_layout.PieceCount()) return false;
    m_have = std::move(have);
    // Partial progress is dropped: only complete pieces survive a restore.
    m_mapPartial.clear();
    int64_t count = m_have.Size();
    bool lastSet = m_have.Get(count - 1);
    int64_t fullSet = m_have.CountSet() - (lastSet ? 1 : 0);
    m_nPiecesDone = m_have.CountSet();
    // Only the last piece can be short, so totals come from full pieces times full sizes plus the
    // last piece's own: total 10000, 4096-byte pieces, pieces 0 and 2 set give 4096 + 1808 = 5904
    // bytes.
    m_nBlocksDone = fullSet * m_layout.BlocksPerFullPiece() + (lastSet ? m_layout.BlocksInPiece(count - 1) : 0);
    m_nBytesDone = fullSet * m_layout.PieceLength() + (lastSet ? m_layout.PieceSize(count - 1) : 0);
    return true;
}

}  // namespace quarvel
