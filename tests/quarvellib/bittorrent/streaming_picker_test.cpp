// The streaming piece picker: window and in-order modes, the deadline
// rules, taking blocks from slow holders, web seeds and the switch between
// window and successor ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "bittorrent/streaming_piece_picker.h"
#include "core/piece_state.h"

using namespace quarvel;

namespace {

struct Connection : PickerConnection {
    int32_t m_nKind = kPickerPeer;
    std::vector<ByteRange> m_outstanding;
    int64_t m_nRate = 0;
    std::set<int64_t> m_has;
    bool m_bAll = true;

    int32_t PickerKind() const override { return m_nKind; }
    const std::vector<ByteRange>& OutstandingRequests() const override { return m_outstanding; }
    bool PickerHasPiece(int64_t piece) const override { return m_bAll || m_has.count(piece) != 0; }
    std::vector<int64_t> SuggestedPieces() const override { return {}; }
    int64_t PickerPeakRate() const override { return m_nRate; }
};

struct Registry : ConnectionRegistry {
    std::vector<const Connection*> m_connections;
    void ForEachPickerConnection(const std::function<void(const PickerConnection&)>& visit) const override {
        for (const Connection* connection : m_connections) visit(*connection);
    }
};

struct Streams : WantedRangeProvider {
    std::vector<ByteRange> m_ranges;
    std::vector<ByteRange> GetWantedRanges() override { return m_ranges; }
};

constexpr int64_t kPiece = 262144;  // 16 blocks of 16384
constexpr int64_t kBlock = 16384;

// 100 pieces, all wanted.
class StreamingPickerTest : public ::testing::Test {
protected:
    StreamingPickerTest() : m_pieces(m_layout), m_wanted(m_layout.PieceCount()) { m_wanted.SetAll(); }

    void Have(int64_t piece) {
        for (int64_t block = 0; block < m_layout.BlocksInPiece(piece); ++block) m_pieces.MarkBlockDone(piece, block);
    }
    ByteRange B(int64_t piece, int64_t block) const { return {m_layout.BlockOffset(piece, block), kBlock}; }
    std::vector<ByteRange> Pick(const Connection& connection, int64_t quota, int64_t continueOffset = -1) {
        std::vector<ByteRange> out;
        bool ok = m_picker.Pick(connection, out, quota, continueOffset);
        EXPECT_EQ(ok, !out.empty());
        return ok ? out : std::vector<ByteRange>{};
    }

    PieceLayout m_layout = PieceLayout::ForTorrent(100 * kPiece, kPiece);
    PieceState m_pieces;
    Bitfield m_wanted;
    Registry m_registry;
    Streams m_streams;
    int m_nWebSeedStarts = 0;
    StreamingPiecePicker m_picker{m_pieces, m_layout, m_wanted, m_streams, m_registry, [this] { ++m_nWebSeedStarts; }};
};

TEST_F(StreamingPickerTest, WithoutAStreamPeersTakeTheLowestPieceNobodyFetches) {
    Have(0);
    Connection peer, other;
    other.m_outstanding = {B(1, 0)};
    m_registry.m_connections = {&peer, &other};
    // Piece 1 is in progress at the other peer: its free blocks come first,
    // then the new piece is 2.
    std::vector<ByteRange> blocks = Pick(peer, 20);
    ASSERT_EQ(blocks.size(), 20u);
    EXPECT_EQ(blocks.front(), B(1, 1));
    EXPECT_EQ(blocks[14], B(1, 15));
    EXPECT_EQ(blocks[15], B(2, 0));
    m_picker.Housekeeping();
    EXPECT_EQ(m_nWebSeedStarts, 0);  // nothing wanted: web seeds are left alone
}

// The deadline: pending + chosen reaches 4 while E(c) >= 1000 ms.
struct DeadlineCase {
    const char* m_szName;
    int64_t m_nRate;
    int64_t m_nPending;  // outstanding at the peer beforehand, in piece 50
    int64_t m_nQuota;
    size_t m_nExpected;
};

TEST_F(StreamingPickerTest, PeersGetWhatTheyCanDeliverBeforeTheDeadline) {
    const DeadlineCase cases[] = {
        {"200 ms per block, 2 pending: up to a second's worth", 81920, 2, 100, 3},
        {"fast peer: quota bounds it", 16384000, 0, 12, 12},
        {"fast peer: deadline far away, whole window", 16384000, 0, 1000, 64},
        {"unmeasured peer: one block to measure it", 0, 0, 100, 1},
        {"slow peer already full: still one past 4", 16384, 9, 100, 1},
    };
    for (const DeadlineCase& c : cases) {
        SCOPED_TRACE(c.m_szName);
        m_streams.m_ranges = {{0, 4 * kPiece}};  // pieces 0-3, 64 blocks
        Connection peer;
        peer.m_nRate = c.m_nRate;
        for (int64_t i = 0; i < c.m_nPending; ++i) peer.m_outstanding.push_back(B(50, i));
        m_registry.m_connections = {&peer};
        EXPECT_EQ(Pick(peer, c.m_nQuota).size(), c.m_nExpected);
    }
}

// With nothing waited for, a measured peer's queue holds two seconds of its
// rate (and at least 4), so that a seek waits behind little.
TEST_F(StreamingPickerTest, InOrderAPeersQueueHoldsTwoSecondsOfItsRate) {
    const DeadlineCase cases[] = {
        {"200 ms per block: ten", 81920, 0, 100, 10},
        {"200 ms per block, 8 pending: two more", 81920, 8, 100, 2},
        {"a second per block: up to 4", 16384, 0, 100, 4},
        {"fast peer: the quota", 16384000, 0, 12, 12},
        {"unmeasured peer: one new piece, as ever", 0, 0, 100, 16},
    };
    for (const DeadlineCase& c : cases) {
        SCOPED_TRACE(c.m_szName);
        Connection peer;
        peer.m_nRate = c.m_nRate;
        for (int64_t i = 0; i < c.m_nPending; ++i) peer.m_outstanding.push_back(B(50, i));
        m_registry.m_connections = {&peer};
        EXPECT_EQ(Pick(peer, c.m_nQuota).size(), c.m_nExpected);
    }
}

TEST_F(StreamingPickerTest, InsideTheFirstIncompletePieceBlocksGoFromTheEndBackToTheFirstMissing) {
    for (int64_t b = 0; b < 3; ++b) m_pieces.MarkBlockDone(0, b);
    m_streams.m_ranges = {{0, kPiece}};
    Connection peer;
    peer.m_nRate = 16384000;
    m_registry.m_connections = {&peer};
    std::vector<ByteRange> blocks = Pick(peer, 100);
    ASSERT_EQ(blocks.size(), 13u);
    EXPECT_EQ(blocks.front(), B(0, 15));
    EXPECT_EQ(blocks.back(), B(0, 3));
}

TEST_F(StreamingPickerTest, AnUrgentBlockOfASlowHolderGoesToAFasterPeerToo) {
    m_streams.m_ranges = {{0, kPiece}};
    // The slow peer holds block 0 with an estimate of 3000 ms (1000 x 16384 / r).
    Connection slow, fast, middling;
    slow.m_nRate = 16384 * 1000 / 3000;
    slow.m_outstanding = {B(0, 0)};
    for (int64_t b = 1; b < 16; ++b) slow.m_outstanding.push_back(B(0, b));
    fast.m_nRate = 16384 * 1000 / 500;  // E(1) = 500 ms <= 3000 / 2
    middling.m_nRate = 16384 * 1000 / 1600;  // E(1) = 1600 ms > 1500
    m_registry.m_connections = {&slow, &fast, &middling};
    std::vector<ByteRange> blocks = Pick(fast, 100);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.front(), B(0, 0));
    EXPECT_TRUE(Pick(middling, 100).empty() || Pick(middling, 100).front() != B(0, 0));
}

TEST_F(StreamingPickerTest, ACompleteWindowMovesToTheNextOneThenBackToInOrder) {
    for (int64_t p = 0; p < 4; ++p) Have(p);
    m_streams.m_ranges = {{0, 4 * kPiece}};
    Connection peer;
    peer.m_nRate = 16384000;
    m_registry.m_connections = {&peer};
    EXPECT_EQ(m_picker.WindowRanges(), (std::vector<ByteRange>{{4 * kPiece, 4 * kPiece}}));
    std::vector<ByteRange> blocks = Pick(peer, 100);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(m_layout.PieceOfOffset(blocks.front().m_nOffset), 4);
    m_picker.Housekeeping();
    EXPECT_EQ(m_nWebSeedStarts, 0);  // successors do not wake web seeds

    for (int64_t p = 4; p < 8; ++p) Have(p);
    EXPECT_TRUE(m_picker.WindowRanges().empty());
    Have(9);
    blocks = Pick(peer, 4);
    EXPECT_EQ(blocks, (std::vector<ByteRange>{B(8, 0), B(8, 1), B(8, 2), B(8, 3)}));
}

TEST_F(StreamingPickerTest, WebSeedsInAWindow) {
    m_streams.m_ranges = {{2 * kPiece, kPiece}};
    m_picker.Housekeeping();
    EXPECT_EQ(m_nWebSeedStarts, 1);  // missing data is wanted: web seeds are woken
    Connection seed;
    seed.m_nKind = kPickerWebSeed;
    seed.m_nRate = 32768;  // the first estimate, 500 ms, reaches the deadline at once
    m_registry.m_connections = {&seed};
    EXPECT_EQ(Pick(seed, 1), (std::vector<ByteRange>{B(2, 0)}));
    // Continuing in place from its outstanding block.
    seed.m_outstanding = {B(2, 0)};
    EXPECT_EQ(Pick(seed, 1, B(2, 1).m_nOffset), (std::vector<ByteRange>{B(2, 1)}));
    // A peer holds blocks 1-2: the seed's continuation stops there and it
    // starts at the first free run after.
    Connection peer;
    peer.m_nRate = 16384000;
    peer.m_outstanding = {B(2, 1), B(2, 2)};
    m_registry.m_connections = {&seed, &peer};
    EXPECT_EQ(Pick(seed, 1, B(2, 1).m_nOffset), (std::vector<ByteRange>{B(2, 3)}));
    // Every block taken: it duplicates the first missing one that is not its own.
    for (int64_t b = 3; b < 16; ++b) peer.m_outstanding.push_back(B(2, b));
    EXPECT_EQ(Pick(seed, 1, -1), (std::vector<ByteRange>{B(2, 1)}));
    // A complete block is never fetched again.
    m_pieces.MarkBlockDone(2, 5);
    peer.m_outstanding = {};
    seed.m_outstanding = {B(2, 3), B(2, 4)};
    std::vector<ByteRange> next = Pick(seed, 1, B(2, 5).m_nOffset);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next.front(), B(2, 5));
}

TEST_F(StreamingPickerTest, EndgameInOrderModeFromNineMissingOfAHundred) {
    struct Case {
        int64_t m_nMissing;
        bool m_bDuplicates;
    };
    for (Case c : {Case{9, true}, Case{10, false}}) {
        SCOPED_TRACE(c.m_nMissing);
        PieceState pieces(m_layout);
        m_pieces = pieces;
        for (int64_t p = 0; p < 100 - c.m_nMissing; ++p) Have(p);
        Connection holder, peer;
        for (int64_t p = 100 - c.m_nMissing; p < 100; ++p)
            for (int64_t b = 0; b < 16; ++b) holder.m_outstanding.push_back(B(p, b));
        m_registry.m_connections = {&holder, &peer};
        EXPECT_EQ(!Pick(peer, 8).empty(), c.m_bDuplicates);
    }
}

TEST_F(StreamingPickerTest, AFileSelectionIsRespectedInOrderButNotInsideAWindow) {
    m_wanted.ClearAll();
    m_wanted.Set(40);
    Connection peer;
    peer.m_nRate = 16384000;
    m_registry.m_connections = {&peer};
    std::vector<ByteRange> blocks = Pick(peer, 4);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(m_layout.PieceOfOffset(blocks.front().m_nOffset), 40);
    m_streams.m_ranges = {{10 * kPiece, kPiece}};  // the player reads there
    blocks = Pick(peer, 4);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(m_layout.PieceOfOffset(blocks.front().m_nOffset), 10);
}

TEST_F(StreamingPickerTest, OtherKindsGetNothing) {
    m_streams.m_ranges = {{0, kPiece}};
    Connection odd;
    odd.m_nKind = 7;
    m_registry.m_connections = {&odd};
    EXPECT_TRUE(Pick(odd, 8).empty());
}

}  // namespace
