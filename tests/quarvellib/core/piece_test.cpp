/*
 * Checks piece geometry, bit packing and download progress against hand-worked figures. The layout
 * tests pin which piece and block lengths each total size gets and check that blocks tile the
 * content exactly. The bitfield tests pin the most-significant-bit-first packing and the
 * serialized form, which is a 4-byte count followed by the packed bytes. The piece state tests
 * mark and unmark blocks and pieces, then cross-check the byte, block and piece counters through
 * ExpectCounters. They also check missing-range reports, and that a failed Restore leaves the
 * state untouched.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/bitfield.h"
#include "core/piece_layout.h"
#include "core/piece_state.h"

using namespace std::string_literals;

namespace quarvel {

// These overloads let gtest print ranges and block indices readably in failure messages; gtest
// finds them by argument lookup, so they must sit in namespace quarvel.
void PrintTo(const ByteRange& r, std::ostream* os) { *os << "[" << r.m_nOffset << ", +" << r.m_nLength << ")"; }
void PrintTo(const BlockIndex& b, std::ostream* os) { *os << "(" << b.m_nPiece << ", " << b.m_nBlock << ")"; }

namespace {

// These are int64_t so that sizes such as 4 * kGiB and 1024 * kGiB are computed in 64 bits, not in
// int.
constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kGiB = 1024 * kMiB;

// ---- Layout -------------------------------------------------------------

TEST(piece_layout, UrlLadderAtEveryBoundary) {
    struct Case {
        int64_t total;
        int64_t piece;
        int64_t block;
    };
    // Each row gives a total size and the piece and block length expected for it, with a row on
    // both sides of every step. For example, 64 KiB - 1 keeps 4096-byte pieces and 64 KiB moves to
    // 8192.
    const Case cases[] = {
        {-1, 4096, 4096},
        {0, 4096, 4096},
        {64 * kKiB - 1, 4096, 4096},
        {64 * kKiB, 8192, 4096},
        {100000, 8192, 4096},
        {256 * kKiB - 1, 8192, 4096},
        {256 * kKiB, 16384, 4096},
        {1 * kMiB - 1, 16384, 4096},
        {1 * kMiB, 32768, 8192},
        {4194303, 32768, 8192},
        {4194304, 65536, 8192},
        {5000000, 65536, 8192},
        {16 * kMiB - 1, 65536, 8192},
        {16 * kMiB, 131072, 16384},
        {64 * kMiB - 1, 131072, 16384},
        {64 * kMiB, 256 * kKiB, 16384},
        {512 * kMiB - 1, 256 * kKiB, 16384},
        {512 * kMiB, 512 * kKiB, 16384},
        {2 * kGiB - 1, 512 * kKiB, 16384},
        {2 * kGiB, 1 * kMiB, 16384},
        // Exactly 4 GiB has a zero low word: a 32-bit slip lands on 4 KiB.
        {4 * kGiB - 1, 1 * kMiB, 16384},
        {4 * kGiB, 1 * kMiB, 16384},
        {4 * kGiB + 1, 1 * kMiB, 16384},
        {8 * kGiB - 1, 1 * kMiB, 16384},
        {8 * kGiB, 2 * kMiB, 16384},
        {1024 * kGiB, 2 * kMiB, 16384},
        // Near 2 TiB the piece starts doubling so a server's size cannot blow up
        // the bitfield: 2^53 and 2^63-1 were once 4.7 GB and an abort.
        {(PieceLayout::kMaxUrlPieces - 1) * 2 * kMiB, 2 * kMiB, 16384},
        {(PieceLayout::kMaxUrlPieces - 1) * 2 * kMiB + 1, 4 * kMiB, 16384},
        {int64_t{1} << 53, int64_t{1} << 34, 16384},
        {INT64_MAX, int64_t{1} << 44, 16384},
    };
    // For every row the layout must keep the total as given and stay under kMaxUrlPieces pieces,
    // including for the largest sizes.
    for (const Case& c : cases) {
        PieceLayout layout = PieceLayout::ForUrl(c.total);
        EXPECT_EQ(layout.PieceLength(), c.piece) << c.total;
        EXPECT_EQ(layout.BlockLength(), c.block) << c.total;
        EXPECT_EQ(layout.TotalLength(), c.total);
        EXPECT_LT(layout.PieceCount(), PieceLayout::kMaxUrlPieces) << c.total;
    }
}

// Block length follows piece length: 16384 from 131072 up, 8192 from 32768 up, and otherwise 4096.
// That includes a 1024-byte piece, whose block is longer than the piece itself.
TEST(piece_layout, TorrentBlockLengthFollowsPieceLength) {
    const std::pair<int64_t, int64_t> cases[] = {
        {262144, 16384}, {131072, 16384}, {131071, 8192}, {65536, 8192},
        {32768, 8192},   {32767, 4096},   {16384, 4096},  {1024, 4096},
    };
    for (auto [piece, block] : cases) {
        EXPECT_EQ(PieceLayout::ForTorrent(10 * piece, piece).BlockLength(), block) << piece;
    }
}

// A default layout has an unknown total of -1 and zero pieces, so no offset maps to a piece.
TEST(piece_layout, DefaultLayoutKnowsNothing) {
    PieceLayout layout;
    EXPECT_EQ(layout.TotalLength(), -1);
    EXPECT_EQ(layout.PieceLength(), 4096);
    EXPECT_EQ(layout.BlockLength(), 4096);
    EXPECT_EQ(layout.PieceCount(), 0);
    EXPECT_EQ(layout.PieceOfOffset(0), -1);
}

// Walks every block and checks that the blocks tile the byte space exactly,
// besides the figures of the short last piece.
TEST(piece_layout, BlocksTileTheContentAndTheLastPieceIsShort) {
    struct Case {
        PieceLayout layout;
        int64_t pieces;
        int64_t lastPiece;
        int64_t lastPieceBlocks;
        int64_t lastBlock;
        int64_t totalBlocks;
    };
    // Worked row: ForTorrent(100000, 32768) gives 3 full pieces (98304 bytes) plus 1696. With
    // 8192-byte blocks that is 3 * 4 + 1 = 13 blocks. The 8 GiB + 1 row has 2 MiB pieces of 128
    // blocks, so 4096 full pieces and a 1-byte 4097th.
    const Case cases[] = {
        {PieceLayout::ForTorrent(100000, 32768), 4, 1696, 1, 1696, 13},
        {PieceLayout::ForUrl(100000), 13, 1696, 1, 1696, 25},
        {PieceLayout::ForTorrent(40000, 16384), 3, 7232, 2, 3136, 10},
        {PieceLayout::ForTorrent(65536, 32768), 2, 32768, 4, 8192, 8},
        {PieceLayout::ForTorrent(1, 16384), 1, 1, 1, 1, 1},
        {PieceLayout::ForTorrent(3000, 1024), 3, 952, 1, 952, 3},
        {PieceLayout::ForUrl(8 * kGiB + 1), 4097, 1, 1, 1, 4096 * 128 + 1},
    };
    for (const Case& c : cases) {
        const PieceLayout& l = c.layout;
        SCOPED_TRACE(testing::Message() << "total " << l.TotalLength() << " piece " << l.PieceLength());
        ASSERT_EQ(l.PieceCount(), c.pieces);
        EXPECT_EQ(l.PieceSize(c.pieces - 1), c.lastPiece);
        EXPECT_EQ(l.BlocksInPiece(c.pieces - 1), c.lastPieceBlocks);
        EXPECT_EQ(l.BlockSize(c.pieces - 1, c.lastPieceBlocks - 1), c.lastBlock);
        EXPECT_EQ(l.TotalBlockCount(), c.totalBlocks);
        // PieceSize of the index one past the last piece must be 0, not a full length.
        EXPECT_EQ(l.PieceSize(c.pieces), 0);
        // The 8 GiB layout has 4097 pieces, too many for the block-by-block walk below.
        if (l.PieceCount() > 64) continue;  // the 8 GiB case is checked by its figures only
        int64_t next = 0;
        int64_t blocks = 0;
        // Each block must start where the previous one ended, and its first and last byte must
        // both map back to the same piece and block.
        for (int64_t p = 0; p < l.PieceCount(); ++p) {
            for (int64_t b = 0; b < l.BlocksInPiece(p); ++b) {
                ASSERT_EQ(l.BlockOffset(p, b), next);
                int64_t last = next + l.BlockSize(p, b) - 1;
                EXPECT_EQ(l.PieceOfOffset(next), p);
                EXPECT_EQ(l.BlockOfOffset(next), b);
                EXPECT_EQ(l.PieceOfOffset(last), p);
                EXPECT_EQ(l.BlockOfOffset(last), b);
                next += l.BlockSize(p, b);
                ++blocks;
            }
        }
        EXPECT_EQ(next, l.TotalLength());
        EXPECT_EQ(blocks, l.TotalBlockCount());
        // An offset equal to the total is one past the end and belongs to no piece.
        EXPECT_EQ(l.PieceOfOffset(l.TotalLength()), -1);
    }
}

// A piece length of 0 gives an empty layout, so there is nothing to count and nothing reported
// missing.
TEST(piece_layout, NonPositivePieceLengthHasNoPieces) {
    PieceLayout layout = PieceLayout::ForTorrent(100000, 0);
    EXPECT_EQ(layout.PieceCount(), 0);
    EXPECT_EQ(layout.TotalBlockCount(), 0);
    EXPECT_EQ(layout.PieceOfOffset(10), -1);
    EXPECT_EQ(PieceState(layout).MissingRanges(), std::vector<ByteRange>{});
}

// ---- Bitfield -----------------------------------------------------------

TEST(piece_bitfield, MostSignificantBitFirstAndSpareBitsStayClear) {
    // Ten bits take two bytes and leave six spare bits in the second byte.
    Bitfield bits(10);
    for (int64_t i : {0, 7, 8, 9}) bits.Set(i);
    EXPECT_EQ(bits.Bytes(), "\x81\xc0"s);
    EXPECT_EQ(bits.Serialize(), "\x0a\x00\x00\x00\x81\xc0"s);
    EXPECT_EQ(bits.CountSet(), 4);

    // Invert flips only the ten real bits, so 4 set bits become 10 - 4 = 6 and the spare bits stay
    // clear.
    bits.Invert();
    EXPECT_EQ(bits.Bytes(), "\x7e\x00"s);
    EXPECT_EQ(bits.CountSet(), 6);

    bits.SetAll();
    EXPECT_EQ(bits.Bytes(), "\xff\xc0"s);
    EXPECT_TRUE(bits.AllSet());
    bits.Set(3, false);
    EXPECT_FALSE(bits.AllSet());
    EXPECT_FALSE(bits.Get(3));
    bits.ClearAll();
    EXPECT_TRUE(bits.NoneSet());

    // Out of range reads clear and writes nothing, so the spare bits stay 0.
    bits.Set(10);
    // A negative index is ignored just like an index past the end.
    bits.Set(-1);
    EXPECT_EQ(bits.Bytes(), "\x00\x00"s);
    EXPECT_FALSE(bits.Get(10));
}

// Difference keeps the bits set in a and clear in b: {1, 2, 9, 11} minus {2, 3, 11} leaves {1, 9}.
// Against an empty bitfield, a comes back unchanged.
TEST(piece_bitfield, DifferenceIsAndNot) {
    Bitfield a(12);
    Bitfield b(12);
    for (int64_t i : {1, 2, 9, 11}) a.Set(i);
    for (int64_t i : {2, 3, 11}) b.Set(i);
    Bitfield d = a.Difference(b);
    EXPECT_EQ(d.Size(), 12);
    EXPECT_TRUE(d.Get(1));
    EXPECT_TRUE(d.Get(9));
    EXPECT_EQ(d.CountSet(), 2);
    EXPECT_EQ(a.Difference(Bitfield(0)), a);
}

TEST(piece_bitfield, DeserializeChecksTheLengthAgainstTheCount) {
    struct Case {
        std::string data;
        bool ok;
        int64_t count;
        std::string bytes;
    };
    // Passing rows need exactly ceil(count / 8) body bytes, for example 272 bits need 34. Failing
    // rows have a short header, or a body one byte short or one byte long.
    const Case cases[] = {
        {"\x0a\x00\x00\x00\x81\xc0"s, true, 10, "\x81\xc0"s},
        {"\x00\x00\x00\x00"s, true, 0, ""},
        {"\x10\x01\x00\x00"s + std::string(34, '\x01'), true, 272, std::string(34, '\x01')},
        // Spare bits that arrive set are dropped rather than counted.
        {"\x0a\x00\x00\x00\xff\xff"s, true, 10, "\xff\xc0"s},
        {"\x0a\x00\x00"s, false, 0, ""},
        {"\x0a\x00\x00\x00\x81"s, false, 0, ""},
        {"\x0a\x00\x00\x00\x81\xc0\x00"s, false, 0, ""},
        {"\xff\xff\xff\xff\x00"s, false, 0, ""},
    };
    // Each case starts from a 3-bit field with bit 1 set, so a rejected input can be shown to
    // change nothing.
    for (const Case& c : cases) {
        Bitfield bits(3);
        bits.Set(1);
        const Bitfield before = bits;
        ASSERT_EQ(bits.Deserialize(c.data), c.ok) << testing::PrintToString(c.data);
        if (c.ok) {
            EXPECT_EQ(bits.Size(), c.count);
            EXPECT_EQ(bits.Bytes(), c.bytes);
        } else {
            EXPECT_EQ(bits, before);
        }
    }
}

// ---- Piece state --------------------------------------------------------

// 4 pieces of 32768 bytes with 8192-byte blocks; the last piece is 1696 bytes
// and one block.
PieceLayout SmallTorrent() { return PieceLayout::ForTorrent(100000, 32768); }

// Checks that the counters agree with each other: pieces done must match the set bits in Have, and
// missing pieces and remaining blocks must equal the layout's totals minus what is done.
void ExpectCounters(const PieceState& s, int64_t bytes, int64_t pieces, int64_t blocks) {
    EXPECT_EQ(s.BytesDone(), bytes);
    EXPECT_EQ(s.PiecesDone(), pieces);
    EXPECT_EQ(s.BlocksDone(), blocks);
    EXPECT_EQ(s.Have().CountSet(), pieces);
    EXPECT_EQ(s.MissingPieces(), s.Layout().PieceCount() - pieces);
    EXPECT_EQ(s.RemainingBlocks(), s.Layout().TotalBlockCount() - blocks);
}

// MarkBlockDone returns true only on the call that completes a piece. Piece 0 has four 8192-byte
// blocks, so only the fourth distinct block returns true, and repeats return false.
TEST(piece_state, MarkBlockReportsCompletionOnce) {
    PieceState s(SmallTorrent());
    EXPECT_FALSE(s.MarkBlockDone(0, 0));
    EXPECT_FALSE(s.MarkBlockDone(0, 0));
    EXPECT_FALSE(s.MarkBlockDone(0, 1));
    EXPECT_FALSE(s.MarkBlockDone(0, 2));
    ExpectCounters(s, 3 * 8192, 0, 3);
    EXPECT_EQ(s.PartialPieces(), std::vector<int64_t>{0});

    EXPECT_TRUE(s.MarkBlockDone(0, 3));
    EXPECT_FALSE(s.MarkBlockDone(0, 3));
    EXPECT_TRUE(s.HasPiece(0));
    EXPECT_TRUE(s.PartialPieces().empty());
    ExpectCounters(s, 32768, 1, 4);

    // The short last piece counts its own size, not a full block.
    EXPECT_TRUE(s.MarkBlockDone(3, 0));
    EXPECT_FALSE(s.MarkBlockDone(3, 0));
    ExpectCounters(s, 32768 + 1696, 2, 5);

    // Blocks and pieces outside the layout change nothing.
    EXPECT_FALSE(s.MarkBlockDone(3, 1));
    EXPECT_FALSE(s.MarkBlockDone(4, 0));
    EXPECT_FALSE(s.MarkBlockDone(1, -1));
    ExpectCounters(s, 32768 + 1696, 2, 5);
    EXPECT_TRUE(s.PartialPieces().empty());
}

// UnmarkPiece only takes back complete pieces. Dropping piece 3 removes its 1696 bytes and one
// block. On a partial piece it does nothing and keeps that piece's done blocks.
TEST(piece_state, UnmarkPieceTakesBackItsCounts) {
    PieceState s(SmallTorrent());
    s.MarkPieceDone(0);
    s.MarkPieceDone(3);
    s.MarkBlockDone(1, 2);
    ExpectCounters(s, 32768 + 1696 + 8192, 2, 6);

    s.UnmarkPiece(3);
    ExpectCounters(s, 32768 + 8192, 1, 5);
    s.UnmarkPiece(3);  // no longer complete
    s.UnmarkPiece(1);  // only partial
    ExpectCounters(s, 32768 + 8192, 1, 5);
    EXPECT_TRUE(s.IsBlockDone(1, 2));

    // The piece downloads again and completes again.
    EXPECT_FALSE(s.HasPiece(3));
    EXPECT_FALSE(s.IsBlockDone(3, 0));
    EXPECT_TRUE(s.MarkBlockDone(3, 0));
    ExpectCounters(s, 32768 + 1696 + 8192, 2, 6);
}

// A block of a complete piece cannot be unmarked alone. Unmarking the last done block of a partial
// piece takes it off the partial list.
TEST(piece_state, UnmarkBlockOnlyInUnfinishedPieces) {
    PieceState s(SmallTorrent());
    s.MarkBlockDone(1, 0);
    s.MarkBlockDone(1, 2);
    s.MarkPieceDone(0);
    EXPECT_TRUE(s.UnmarkBlock(1, 2));
    EXPECT_FALSE(s.UnmarkBlock(1, 2));
    EXPECT_FALSE(s.UnmarkBlock(0, 1)) << "a complete piece is unmarked whole";
    ExpectCounters(s, 32768 + 8192, 1, 5);
    EXPECT_TRUE(s.UnmarkBlock(1, 0));
    EXPECT_TRUE(s.PartialPieces().empty());
    ExpectCounters(s, 32768, 1, 4);
}

// Completing piece 2 when block 1 is already done counts the piece once: 32768 bytes and 4 blocks,
// not 8192 extra. Piece 2 covers bytes 65536 to 98303, so HasPieceAt turns false at 98304.
TEST(piece_state, MarkPieceDoneFillsAPartialPiece) {
    PieceState s(SmallTorrent());
    s.MarkBlockDone(2, 1);
    EXPECT_TRUE(s.MarkPieceDone(2));
    EXPECT_FALSE(s.MarkPieceDone(2));
    EXPECT_FALSE(s.MarkPieceDone(4));
    ExpectCounters(s, 32768, 1, 4);
    EXPECT_TRUE(s.PartialPieces().empty());
    EXPECT_TRUE(s.HasPieceAt(65536));
    EXPECT_TRUE(s.HasPieceAt(98303));
    EXPECT_FALSE(s.HasPieceAt(98304));
    EXPECT_FALSE(s.HasPieceAt(100000));
    EXPECT_FALSE(s.HasPieceAt(-1));
}

TEST(piece_state, MissingRunsJoinAcrossPiecesAndEndAtTheTotal) {
    using Marks = std::vector<BlockIndex>;
    struct Case {
        const char* name;
        PieceLayout layout;
        Marks done;
        std::vector<ByteRange> missing;
        std::optional<BlockIndex> firstMissing;
        std::optional<ByteRange> largest;
    };
    const PieceLayout small = SmallTorrent();
    const PieceLayout twoPieces = PieceLayout::ForTorrent(65536, 32768);
    // Worked case "last block of a piece joins the short last piece": missing block (2, 3) starts
    // at 90112 and runs into piece 3, so one range of 100000 - 90112 = 9888 bytes. In "equal
    // runs", LargestMissingRun picks the first of the two 8192-byte runs.
    const Case cases[] = {
        {"nothing done", small, {}, {{0, 100000}}, BlockIndex{0, 0}, ByteRange{0, 100000}},
        {"everything done", small, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3},
                                    {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 0}},
         {}, std::nullopt, std::nullopt},
        {"one block in the middle", small, {{1, 1}}, {{0, 40960}, {49152, 50848}}, BlockIndex{0, 0},
         ByteRange{49152, 50848}},
        {"partial piece runs into missing pieces", small, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}},
         {{49152, 50848}}, BlockIndex{1, 2}, ByteRange{49152, 50848}},
        {"holes inside a piece", small, {{2, 0}, {2, 3}, {3, 0}}, {{0, 65536}, {73728, 16384}}, BlockIndex{0, 0},
         ByteRange{0, 65536}},
        {"short last piece alone", small, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3},
                                           {2, 0}, {2, 1}, {2, 2}, {2, 3}},
         {{98304, 1696}}, BlockIndex{3, 0}, ByteRange{98304, 1696}},
        {"last block of a piece joins the short last piece", small,
         {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 0}, {2, 1}, {2, 2}},
         {{90112, 9888}}, BlockIndex{2, 3}, ByteRange{90112, 9888}},
        {"equal runs", twoPieces, {{0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}},
         {{0, 8192}, {57344, 8192}}, BlockIndex{0, 0}, ByteRange{0, 8192}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PieceState s(c.layout);
        for (const BlockIndex& b : c.done) s.MarkBlockDone(b.m_nPiece, b.m_nBlock);
        std::vector<ByteRange> missing = s.MissingRanges();
        ASSERT_EQ(missing, c.missing);
        int64_t missingBytes = 0;
        for (const ByteRange& r : missing) missingBytes += r.m_nLength;
        // The missing ranges must add up to exactly the bytes not yet done, so no range overlaps
        // another or leaves a gap.
        EXPECT_EQ(missingBytes, c.layout.TotalLength() - s.BytesDone());
        EXPECT_EQ(s.FirstMissingBlock(), c.firstMissing);
        EXPECT_EQ(s.LargestMissingRun(), c.largest);
    }
}

TEST(piece_state, RestoreRecomputesCountersOrChangesNothing) {
    struct Case {
        std::string data;
        bool ok;
        int64_t bytes = 0;
        int64_t pieces = 0;
        int64_t blocks = 0;
    };
    const Case cases[] = {
        {"\x04\x00\x00\x00\x90"s, true, 32768 + 1696, 2, 5},
        {"\x04\x00\x00\x00\xf0"s, true, 100000, 4, 13},
        {"\x04\x00\x00\x00\x60"s, true, 65536, 2, 8},
        {"\x04\x00\x00\x00\x00"s, true, 0, 0, 0},
        {"\x05\x00\x00\x00\x90"s, false},
        {"\x0c\x00\x00\x00\x90\x00"s, false},
        {"\x04\x00\x00\x00"s, false},
        {"\x04\x00\x00\x00\x90\x00"s, false},
        {"\x04\x00\x00"s, false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        // Piece 1 and block (2, 0) are marked first, so a rejected Restore can be shown to keep
        // both the counters and the partial piece 2.
        PieceState s(SmallTorrent());
        s.MarkPieceDone(1);
        s.MarkBlockDone(2, 0);
        const std::string before = s.Serialize();
        ASSERT_EQ(s.Restore(c.data), c.ok);
        // A restored state has only whole pieces, with counters recomputed from the bits, and
        // serializes back to the same bytes.
        if (c.ok) {
            ExpectCounters(s, c.bytes, c.pieces, c.blocks);
            EXPECT_TRUE(s.PartialPieces().empty());
            EXPECT_EQ(s.Serialize(), c.data);
        } else {
            EXPECT_EQ(s.Serialize(), before);
            ExpectCounters(s, 32768 + 8192, 1, 5);
            EXPECT_EQ(s.PartialPieces(), std::vector<int64_t>{2});
        }
    }
}

TEST(piece_state, ResetFromPiecesMatchesMarkingEveryBlock) {
    // This layout has 2 full pieces of 16384 bytes of four blocks each, and a last piece of 7232
    // bytes in two blocks.
    const PieceLayout layout = PieceLayout::ForTorrent(40000, 16384);  // 3 pieces, last 7232 bytes
    Bitfield pieces(5);  // longer than the layout: the extra bits are ignored
    for (int64_t i : {0, 2, 4}) pieces.Set(i);
    PieceState s(layout);
    s.MarkBlockDone(1, 0);
    // Pieces 0 and 2 give 16384 + 7232 bytes and 4 + 2 blocks. Bit 4 is beyond the layout, and the
    // earlier block (1, 0) is dropped.
    s.ResetFromPieces(pieces);
    ExpectCounters(s, 16384 + 7232, 2, 6);
    EXPECT_EQ(s.Have().Size(), 3);
    EXPECT_TRUE(s.PartialPieces().empty());
    EXPECT_EQ(s.MissingRanges(), (std::vector<ByteRange>{{16384, 16384}}));

    // A restored copy of the serialised state agrees on every counter.
    PieceState restored(layout);
    ASSERT_TRUE(restored.Restore(s.Serialize()));
    ExpectCounters(restored, s.BytesDone(), s.PiecesDone(), s.BlocksDone());

    // A copy is independent of its source.
    PieceState copy = s;
    s.UnmarkPiece(0);
    EXPECT_TRUE(copy.HasPiece(0));
}

TEST(piece_state, ResetWithANewLayoutStartsEmpty) {
    // A default state has no pieces, so it serializes to a zero count with no body.
    PieceState s;
    EXPECT_TRUE(s.MissingRanges().empty());
    EXPECT_EQ(s.Serialize(), "\x00\x00\x00\x00"s);
    s.Reset(PieceLayout::ForUrl(100000));
    EXPECT_EQ(s.Have().Size(), 13);
    ExpectCounters(s, 0, 0, 0);
    EXPECT_EQ(s.LargestMissingRun(), (ByteRange{0, 100000}));
}

}  // namespace
}  // namespace quarvel
