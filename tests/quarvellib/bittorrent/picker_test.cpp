// The normal piece picker, over connections described by plain data.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "bittorrent/normal_piece_picker.h"
#include "core/piece_state.h"

using namespace quarvel;

namespace {

// The kind defaults to kPickerPeer. PickerHasPiece is true for every piece while m_bAll is set and
// otherwise only for indices in m_has, so a cleared m_bAll with an empty m_has holds nothing.
struct Connection : PickerConnection {
    int32_t m_nKind = kPickerPeer;
    std::vector<ByteRange> m_outstanding;
    std::set<int64_t> m_has;  // empty: every piece
    bool m_bAll = true;
    std::vector<int64_t> m_suggested;

    int32_t PickerKind() const override { return m_nKind; }
    const std::vector<ByteRange>& OutstandingRequests() const override { return m_outstanding; }
    bool PickerHasPiece(int64_t piece) const override { return m_bAll || m_has.count(piece) != 0; }
    std::vector<int64_t> SuggestedPieces() const override { return m_suggested; }
};

// Visits the connections in vector order, which each case sets explicitly.
struct Registry : ConnectionRegistry {
    std::vector<const Connection*> m_connections;
    void ForEachPickerConnection(const std::function<void(const PickerConnection&)>& visit) const override {
        for (const Connection* connection : m_connections) visit(*connection);
    }
};

// 100 pieces of 16 blocks of 16384 bytes, all wanted.
class PickerTest : public ::testing::Test {
protected:
    // The wanted bitfield is sized to the layout's piece count and fully set, so every piece is
    // wanted until a case clears it.
    PickerTest() : m_pieces(m_layout), m_wanted(m_layout.PieceCount()) { m_wanted.SetAll(); }

    void Have(int64_t piece) {
        for (int64_t block = 0; block < m_layout.BlocksInPiece(piece); ++block) m_pieces.MarkBlockDone(piece, block);
    }
    void HaveAllBut(const std::set<int64_t>& missing) {
        for (int64_t piece = 0; piece < m_layout.PieceCount(); ++piece)
            if (missing.count(piece) == 0) Have(piece);
    }
    // Gives the byte range of one block: piece 2, block 1 starts at 2 * 262144 + 16384 = 540672
    // and runs 16384 bytes.
    ByteRange B(int64_t piece, int64_t block) const {
        return {m_layout.BlockOffset(piece, block), m_layout.BlockSize(piece, block)};
    }
    // A false result returns an empty list, so comparing lists also checks the outcome. A
    // continueOffset of -1 gives the picker no position to continue from.
    std::vector<ByteRange> Pick(const Connection& connection, int64_t quota, bool* result = nullptr,
                                int64_t continueOffset = -1) {
        std::vector<ByteRange> out;
        bool ok = m_picker.Pick(connection, out, quota, continueOffset);
        if (result) *result = ok;
        return ok ? out : std::vector<ByteRange>{};
    }
    std::set<int64_t> Pieces(const std::vector<ByteRange>& blocks) const {
        std::set<int64_t> pieces;
        for (const ByteRange& block : blocks) pieces.insert(m_layout.PieceOfOffset(block.m_nOffset));
        return pieces;
    }

    // The layout is declared before the members built from it, since members are initialized in
    // declaration order and m_pieces, m_wanted and m_picker all use it.
    PieceLayout m_layout = PieceLayout::ForTorrent(100 * 262144, 262144);
    PieceState m_pieces;
    Bitfield m_wanted;
    Registry m_registry;
    NormalPiecePicker m_picker{m_pieces, m_layout, m_wanted, m_registry};
};

TEST_F(PickerTest, NewPieceInIndexOrderOrFromTheEndWhileAWebSeedWorks) {
    Have(0);
    Connection peer, other;
    peer.m_bAll = false;
    peer.m_has = {0, 2, 5, 90, 97, 98};  // not 1, which another peer fetches
    other.m_outstanding = {B(1, 0)};
    m_registry.m_connections = {&peer, &other};
    // Piece 0 is done and 1 is not the peer's, so its lowest piece is 2 and the first four blocks
    // of 2 come back.
    std::vector<ByteRange> blocks = Pick(peer, 4);
    EXPECT_EQ(blocks, (std::vector<ByteRange>{B(2, 0), B(2, 1), B(2, 2), B(2, 3)}));

    Connection seed;
    seed.m_nKind = kPickerWebSeed;
    seed.m_outstanding = {B(40, 0)};
    m_registry.m_connections = {&peer, &other, &seed};
    // While a web seed works, the peer starts from the end: 98 is the highest piece it holds.
    EXPECT_EQ(Pieces(Pick(peer, 4)), std::set<int64_t>{98});
}

TEST_F(PickerTest, SuggestedPieceFirst) {
    Connection peer;
    peer.m_suggested = {3, 7};
    Connection busy;
    busy.m_outstanding = {B(3, 5)};
    m_registry.m_connections = {&busy, &peer};
    // Piece 3 is busy elsewhere, so its free blocks come first (in
    // progress), then the new piece is the suggested 7.
    std::vector<ByteRange> blocks = Pick(peer, 20);
    ASSERT_EQ(blocks.size(), 20u);
    EXPECT_EQ(Pieces(blocks), (std::set<int64_t>{3, 7}));
    // Piece 3 has 15 free blocks (all but 5), which fill indices 0 to 14. That leaves index 15 for
    // the first block of piece 7.
    EXPECT_EQ(blocks[15], B(7, 0));
}

TEST_F(PickerTest, FinishesPiecesInProgressLowestBlockFirst) {
    Connection other, peer;
    other.m_outstanding = {B(4, 0), B(4, 1), B(4, 5), B(4, 9)};
    m_pieces.MarkBlockDone(4, 2);
    m_pieces.MarkBlockDone(4, 3);
    m_registry.m_connections = {&other, &peer};
    // Blocks 0, 1, 5 and 9 are requested and 2 and 3 are done, so the lowest eight free blocks are
    // 4, 6, 7, 8 and 10 to 13.
    EXPECT_EQ(Pick(peer, 8), (std::vector<ByteRange>{B(4, 4), B(4, 6), B(4, 7), B(4, 8), B(4, 10), B(4, 11),
                                                      B(4, 12), B(4, 13)}));
}

TEST_F(PickerTest, EndgameBelowFivePercent) {
    Connection other, peer;
    for (std::set<int64_t> missing : {std::set<int64_t>{10, 20, 30, 40}, std::set<int64_t>{10, 20, 30, 40, 50}}) {
        m_pieces.Reset();
        HaveAllBut(missing);
        other.m_outstanding.clear();
        for (int64_t piece : missing)
            for (int64_t block = 0; block < 16; ++block) other.m_outstanding.push_back(B(piece, block));
        m_registry.m_connections = {&other, &peer};
        bool result = true;
        // Every missing block is already outstanding on other, so only an endgame pick can return
        // anything.
        std::vector<ByteRange> blocks = Pick(peer, 30, &result);
        // Four of 100 pieces missing (4 %) is endgame. Taken in order, the first 30 blocks would
        // be piece 10's 16 plus piece 20's blocks 0 to 13, ending at B(20, 13).
        if (missing.size() == 4) {
            EXPECT_TRUE(result);
            ASSERT_EQ(blocks.size(), 30u);
            std::set<std::pair<int64_t, int64_t>> distinct;
            for (const ByteRange& block : blocks) {
                EXPECT_EQ(missing.count(m_layout.PieceOfOffset(block.m_nOffset)), 1u);
                distinct.insert({block.m_nOffset, block.m_nLength});
            }
            EXPECT_EQ(distinct.size(), 30u);
            // Random order: not simply the first 30 in piece order.
            std::vector<ByteRange> sorted = blocks;
            std::sort(sorted.begin(), sorted.end(),
                      [](const ByteRange& a, const ByteRange& b) { return a.m_nOffset < b.m_nOffset; });
            EXPECT_NE(sorted.back(), B(20, 13));
        } else {
            EXPECT_FALSE(result) << "5 % missing is not endgame yet";
        }
    }
}

TEST_F(PickerTest, InProgressBlocksWithoutANewPieceAreStillIssued) {
    HaveAllBut({10, 20, 30, 40, 50, 60});  // 6 % missing
    Connection other, peer;
    peer.m_bAll = false;
    peer.m_has = {10};
    for (int64_t block = 0; block < 14; ++block) other.m_outstanding.push_back(B(10, block));
    m_registry.m_connections = {&other, &peer};
    bool result = false;
    // Piece 10's blocks 14 and 15 are the only free ones this peer can serve. They come back with
    // true although the quota of 8 is not met.
    EXPECT_EQ(Pick(peer, 8, &result), (std::vector<ByteRange>{B(10, 14), B(10, 15)}));
    EXPECT_TRUE(result);
}

TEST_F(PickerTest, NothingForOtherKindsChokedPeersOrWhenComplete) {
    Connection odd;
    // A kind that is neither peer nor web seed gets nothing.
    odd.m_nKind = 0;
    m_registry.m_connections = {&odd};
    bool result = true;
    Pick(odd, 4, &result);
    EXPECT_FALSE(result);

    // A choking peer offers only its allowed-fast pieces (PickerHasPiece).
    Connection choked;
    choked.m_bAll = false;
    m_registry.m_connections = {&choked};
    Pick(choked, 4, &result);
    EXPECT_FALSE(result);

    HaveAllBut({});
    Connection peer;
    Pick(peer, 4, &result);
    EXPECT_FALSE(result);

    // Reset undoes the completion, but with nothing wanted the pick still fails.
    m_pieces.Reset();
    m_wanted.ClearAll();  // nothing selected
    Pick(peer, 4, &result);
    EXPECT_FALSE(result);
}

TEST_F(PickerTest, WebSeedContinuesOrTakesTheLongestFreeGap) {
    // Missing: pieces 5-7 (3) and 40-49 (10); everything else done.
    std::set<int64_t> missing = {5, 6, 7};
    for (int64_t piece = 40; piece < 50; ++piece) missing.insert(piece);
    HaveAllBut(missing);
    Connection seed;
    seed.m_nKind = kPickerWebSeed;
    m_registry.m_connections = {&seed};
    // Continue where it is.
    EXPECT_EQ(Pick(seed, 1, nullptr, B(6, 3).m_nOffset), std::vector<ByteRange>{B(6, 3)});
    // At a done block: the first piece of the longest gap.
    EXPECT_EQ(Pick(seed, 1, nullptr, B(0, 0).m_nOffset), std::vector<ByteRange>{B(40, 0)});
    // At or past the end: ignored.
    EXPECT_EQ(Pick(seed, 1, nullptr, m_layout.TotalLength()), std::vector<ByteRange>{B(40, 0)});
    // Someone else works at 40: the next gap whose start is free.
    Connection peer;
    peer.m_outstanding = {B(40, 0)};
    m_registry.m_connections = {&peer, &seed};
    // Piece 40's first block is taken, so the shorter gap at 5 is chosen. No continueOffset is
    // given here.
    EXPECT_EQ(Pick(seed, 1), std::vector<ByteRange>{B(5, 0)});
}

TEST_F(PickerTest, WebSeedSplitsTheLongestGapWhenEveryStartIsBusy) {
    std::set<int64_t> missing = {2, 3};
    for (int64_t piece = 20; piece < 26; ++piece) missing.insert(piece);
    HaveAllBut(missing);
    Connection seed, peer;
    seed.m_nKind = kPickerWebSeed;
    seed.m_outstanding = {B(20, 0)};
    peer.m_outstanding = {B(2, 0)};
    m_registry.m_connections = {&peer, &seed};
    // Both gap starts are busy (2 on the peer, 20 on the seed), so the longest gap, 20 to 25, is
    // split at its middle: 20 + 6 / 2 = 23.
    std::vector<ByteRange> blocks = Pick(seed, 2, nullptr, B(20, 0).m_nOffset);
    EXPECT_EQ(blocks, (std::vector<ByteRange>{B(23, 0), B(23, 1)}));
}

TEST_F(PickerTest, WebSeedIsNeverGivenWhatItHasAskedForAlready) {
    // Its window runs from piece 20 into 23, and where it would continue is
    // done: it is sent to the middle of the gap, which it fetches itself.
    std::set<int64_t> missing = {2, 3};
    for (int64_t piece = 20; piece < 26; ++piece) missing.insert(piece);
    HaveAllBut(missing);
    Connection seed, peer;
    seed.m_nKind = kPickerWebSeed;
    for (int64_t piece = 20; piece < 23; ++piece)
        for (int64_t block = 0; block < 16; ++block) seed.m_outstanding.push_back(B(piece, block));
    for (int64_t block = 0; block < 6; ++block) seed.m_outstanding.push_back(B(23, block));
    peer.m_outstanding = {B(2, 0)};
    m_registry.m_connections = {&peer, &seed};
    // Blocks 0 to 5 of piece 23 are already the seed's, so it gets the next two, 6 and 7.
    EXPECT_EQ(Pick(seed, 2, nullptr, B(0, 0).m_nOffset),
              (std::vector<ByteRange>{B(23, 6), B(23, 7)}));
    for (int64_t block = 6; block < 16; ++block) seed.m_outstanding.push_back(B(23, block));
    bool result = true;
    // Once all of piece 23 is outstanding on the seed, the pick returns nothing and reports false.
    EXPECT_TRUE(Pick(seed, 2, &result, B(0, 0).m_nOffset).empty());
    EXPECT_FALSE(result);
}

TEST_F(PickerTest, SoleSourcePieceStaysWithTheConnectionOnIt) {
    // 98 pieces done; 7 and 8 missing, 7 to be fetched whole by one source.
    HaveAllBut({7, 8});
    std::set<int64_t> sole = {7};
    m_picker.SetSoleSourcePieces(&sole);
    Connection holder, peer, seed;
    seed.m_nKind = kPickerWebSeed;
    holder.m_outstanding = {B(7, 0), B(7, 1)};
    m_registry.m_connections = {&holder, &peer, &seed};
    // The holder goes on with it; another peer gets piece 8, and in the
    // endgame duplicates of 8 only; a web seed is kept out of it too.
    EXPECT_EQ(Pieces(Pick(holder, 4)), std::set<int64_t>{7});
    EXPECT_EQ(Pieces(Pick(peer, 40)), std::set<int64_t>{8});
    // The peer's own requests now cover all 16 blocks of 8. The next pick, in the endgame with 2 %
    // missing, can only duplicate, and piece 7 stays withheld.
    peer.m_outstanding = Pick(peer, 16);
    EXPECT_EQ(Pieces(Pick(peer, 40)), std::set<int64_t>{8});
    // The seed's continueOffset lies in piece 7 and is not followed.
    EXPECT_EQ(Pieces(Pick(seed, 1, nullptr, B(7, 2).m_nOffset)), std::set<int64_t>{8});
    // Nobody on it: the first to come takes it.
    holder.m_outstanding.clear();
    peer.m_outstanding.clear();
    // With no requests left on anyone, the peer is given piece 7.
    EXPECT_EQ(Pieces(Pick(peer, 16)), std::set<int64_t>{7});
}

}  // namespace
