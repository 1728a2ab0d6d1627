/*
 * Computes a download's geometry: how the total byte count is cut into pieces and each piece into
 * blocks, and how piece, block and byte offset map onto each other. Torrents take their piece
 * length from the metainfo, while URL downloads pick one from a ladder keyed on the total. Both
 * derive the block length from the piece length. Every query goes through PieceCount, so an
 * unknown total or a non-positive piece length gives 0 or -1 instead of a division.
 */
#include "core/piece_layout.h"

namespace quarvel {

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kGiB = 1024 * kMiB;

struct LadderStep {
    int64_t m_nMinTotal;
    int64_t m_nPieceLength;
};

// Largest total first; the first step the total reaches wins.
constexpr LadderStep kUrlLadder[] = {
    {8 * kGiB, 2 * kMiB},    {2 * kGiB, 1 * kMiB},   {512 * kMiB, 512 * kKiB},
    {64 * kMiB, 256 * kKiB}, {16 * kMiB, 128 * kKiB}, {4 * kMiB, 64 * kKiB},
    {1 * kMiB, 32 * kKiB},   {256 * kKiB, 16 * kKiB}, {64 * kKiB, 8 * kKiB},
};

// Rounds up for a positive b: CeilDiv(10000, 4096) is 3.
int64_t CeilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

PieceLayout PieceLayout::ForTorrent(int64_t totalLength, int64_t pieceLength) {
    return PieceLayout(totalLength, pieceLength, TorrentBlockLength(pieceLength));
}

PieceLayout PieceLayout::ForUrl(int64_t totalLength) {
    int64_t pieceLength = UrlPieceLength(totalLength);
    return PieceLayout(totalLength, pieceLength, TorrentBlockLength(pieceLength));
}

// A total of -1 or one under 64 KiB reaches no step and gets 4 KiB pieces; 100 MiB first reaches
// the 64 MiB step and gets 256 KiB pieces, 400 of them.
int64_t PieceLayout::UrlPieceLength(int64_t totalLength) {
    for (const LadderStep& step : kUrlLadder) {
        if (totalLength < step.m_nMinTotal) continue;
        // Worked case: 2 TiB at 2 MiB gives exactly 2^20 pieces, so the loop doubles once to 4
        // MiB, giving 524288 pieces.
        int64_t length = step.m_nPieceLength;
        // Past the ladder the piece grows with the file, so the bitfield and
        // the resume record stay the same size however large a size a server
        // announces (2 TiB and up).
        while (CeilDiv(totalLength, length) >= kMaxUrlPieces) length *= 2;
        return length;
    }
    return 4 * kKiB;
}

// 128 KiB pieces or larger get 16 KiB blocks, 32 KiB up to that get 8 KiB, and smaller ones get 4
// KiB; a 256 KiB piece thus holds 16 blocks.
int64_t PieceLayout::TorrentBlockLength(int64_t pieceLength) {
    if (pieceLength >= 131072) return 16384;
    if (pieceLength >= 32768) return 8192;
    return 4096;
}

int64_t PieceLayout::PieceCount() const {
    if (m_nTotalLength <= 0 || m_nPieceLength <= 0) return 0;
    return CeilDiv(m_nTotalLength, m_nPieceLength);
}

int64_t PieceLayout::PieceSize(int64_t piece) const {
    int64_t count = PieceCount();
    if (piece < 0 || piece >= count) return 0;
    // Only the last piece is short, by the remainder: 10000 bytes in 4096-byte pieces gives 4096,
    // 4096 and 1808.
    if (piece == count - 1 && m_nTotalLength % m_nPieceLength != 0) return m_nTotalLength % m_nPieceLength;
    return m_nPieceLength;
}

int64_t PieceLayout::BlocksInPiece(int64_t piece) const {
    int64_t size = PieceSize(piece);
    return size == 0 ? 0 : CeilDiv(size, m_nBlockLength);
}

int64_t PieceLayout::BlocksPerFullPiece() const {
    return m_nPieceLength <= 0 ? 0 : CeilDiv(m_nPieceLength, m_nBlockLength);
}

int64_t PieceLayout::BlockSize(int64_t piece, int64_t block) const {
    int64_t pieceSize = PieceSize(piece);
    int64_t start = block * m_nBlockLength;
    // A block starting at or past the piece's end gives 0, as does any block of a piece outside
    // the layout, whose size is 0.
    if (block < 0 || start >= pieceSize) return 0;
    int64_t left = pieceSize - start;
    return left < m_nBlockLength ? left : m_nBlockLength;
}

int64_t PieceLayout::PieceOfOffset(int64_t offset) const {
    // Testing PieceCount first also rules out a zero piece length before the division.
    if (PieceCount() == 0 || offset < 0 || offset >= m_nTotalLength) return -1;
    return offset / m_nPieceLength;
}

int64_t PieceLayout::BlockOfOffset(int64_t offset) const {
    if (PieceOfOffset(offset) < 0) return -1;
    // Position inside the piece over block length: offset 6000 with 4096-byte pieces and 1024-byte
    // blocks is 1904 into piece 1, so block 1.
    return (offset % m_nPieceLength) / m_nBlockLength;
}

int64_t PieceLayout::TotalBlockCount() const {
    int64_t count = PieceCount();
    if (count == 0) return 0;
    // Every piece but the last has the full block count: 10000 bytes in 4096-byte pieces of
    // 1024-byte blocks gives 4 + 4 + 2 = 10 blocks.
    return BlocksPerFullPiece() * (count - 1) + BlocksInPiece(count - 1);
}

}  // namespace quarvel
