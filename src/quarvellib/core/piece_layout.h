#pragma once
#include <cstdint>

namespace quarvel {

// A run of bytes in a download's byte space.
struct ByteRange {
    int64_t m_nOffset = 0;
    int64_t m_nLength = 0;

    bool operator==(const ByteRange&) const = default;
};

// Names one block: its piece and its index inside that piece.
struct BlockIndex {
    int64_t m_nPiece = 0;
    int64_t m_nBlock = 0;

    bool operator==(const BlockIndex&) const = default;
};

// Geometry of a download: one byte space cut into pieces, each piece cut
// into blocks. All lengths in bytes; total is -1 while unknown.
class PieceLayout {
public:
    // Nothing known yet: total -1, 4096-byte pieces and blocks.
    PieceLayout() = default;

    // Torrent: total and piece length from the metainfo, block length by
    // TorrentBlockLength.
    static PieceLayout ForTorrent(int64_t totalLength, int64_t pieceLength);
    // URL download: piece length by UrlPieceLength (total may be -1).
    static PieceLayout ForUrl(int64_t totalLength);

    // Larger files get larger pieces so the bitfield stays small: a URL
    // download never has kMaxUrlPieces pieces or more (128 KiB of bitfield).
    static constexpr int64_t kMaxUrlPieces = int64_t{1} << 20;
    static int64_t UrlPieceLength(int64_t totalLength);
    static int64_t TorrentBlockLength(int64_t pieceLength);

    int64_t TotalLength() const { return m_nTotalLength; }
    int64_t PieceLength() const { return m_nPieceLength; }
    int64_t BlockLength() const { return m_nBlockLength; }

    // 0 while the total is unknown, and for a non-positive piece length
    // (a metainfo can carry one).
    int64_t PieceCount() const;
    // The last piece may be short; 0 outside the layout.
    int64_t PieceSize(int64_t piece) const;
    int64_t PieceOffset(int64_t piece) const { return piece * m_nPieceLength; }
    int64_t BlocksInPiece(int64_t piece) const;
    int64_t BlocksPerFullPiece() const;
    // The last block of a piece may be short; 0 outside the piece.
    int64_t BlockSize(int64_t piece, int64_t block) const;
    int64_t BlockOffset(int64_t piece, int64_t block) const {
        return piece * m_nPieceLength + block * m_nBlockLength;
    }
    // -1 when the piece count is 0 or the offset lies outside the content.
    int64_t PieceOfOffset(int64_t offset) const;
    int64_t BlockOfOffset(int64_t offset) const;
    int64_t TotalBlockCount() const;

    bool operator==(const PieceLayout&) const = default;

private:
    PieceLayout(int64_t total, int64_t piece, int64_t block)
        : m_nTotalLength(total), m_nPieceLength(piece), m_nBlockLength(block) {}

    int64_t m_nTotalLength = -1;
    int64_t m_nPieceLength = 4096;
    int64_t m_nBlockLength = 4096;
};

}  // namespace quarvel
