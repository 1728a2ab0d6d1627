// Task streams over a disk the test completes by hand: positions, the
// read-ahead that follows verified pieces, handles and wanted ranges.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/network_thread.h"
#include "stream/data_signal.h"
#include "stream/task_stream_set.h"

using namespace quarvel;

namespace {

// A piece is 256 KiB, and the default window of 1048576 bytes in Open covers exactly four of them.
constexpr int64_t kPiece = 262144;
constexpr int64_t kPieces = 20;
// 20 * 262144 - 1000 = 5241880 bytes, so piece 19 holds 261144 bytes and the last valid offset is
// 5241879.
constexpr int64_t kTotal = kPieces * kPiece - 1000;  // a short last piece

// Each byte depends only on its offset, so a buffer read back can be checked against the exact
// place it should have come from.
char ByteAt(int64_t offset) { return static_cast<char>((offset * 7 + 3) & 0xff); }

struct PendingRead {
    int64_t m_nOffset;
    int64_t m_nLength;
    std::function<void(int32_t, std::string)> m_done;
};

class FakeHost : public StreamDataHost {
public:
    const PieceLayout& StreamLayout() const override { return m_layout; }
    bool IsPieceReadable(int64_t piece) const override { return m_setReadable.count(piece) != 0; }
    // Reads are only queued here and stay pending until CompleteReads answers them, so each test
    // decides when disk data arrives.
    void ReadForStream(int64_t offset, int64_t length, std::function<void(int32_t, std::string)> done) override {
        m_vecReads.push_back({offset, length, std::move(done)});
    }

    PieceLayout m_layout = PieceLayout::ForTorrent(kTotal, kPiece);
    std::set<int64_t> m_setReadable;
    std::vector<PendingRead> m_vecReads;
};

class TaskStreamSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_thread.Start());
        m_pTarget = std::make_unique<ClosureTarget>(&m_thread);
        // The set is built, and in TearDown destroyed, on the engine thread, the same thread that
        // answers the host's reads.
        OnEngine([&] { m_pSet = std::make_unique<TaskStreamSet>(&m_thread, &m_host); });
    }
    void TearDown() override {
        OnEngine([&] { m_pSet.reset(); });
        m_pTarget.reset();
        m_thread.Stop();
    }
    void OnEngine(const std::function<void()>& fn) { m_pTarget->RunSync(fn); }
    // Messages posted so far have been handled (one queue, in order).
    void Settle() {
        // The second round catches messages that were posted while the first round's messages were
        // being handled.
        OnEngine([] {});
        OnEngine([] {});
    }
    // A rejected open yields handle 0, and the Settle lets any read the open asked for reach the
    // host.
    int32_t Open(int64_t start, int32_t window = 1048576) {
        int32_t handle = 0;
        OnEngine([&] { handle = m_pSet->Open(start, window); });
        Settle();
        return handle;
    }
    void AllReadable() {
        OnEngine([&] {
            for (int64_t p = 0; p < kPieces; ++p) m_host.m_setReadable.insert(p);
        });
    }
    void PieceVerified(int64_t piece) {
        OnEngine([&] {
            m_host.m_setReadable.insert(piece);
            m_pSet->OnPieceComplete();
        });
        Settle();
    }
    // Completes the reads asked for so far; their lengths.
    std::vector<int64_t> CompleteReads() {
        std::vector<int64_t> lengths;
        OnEngine([&] {
            std::vector<PendingRead> reads;
            // The queue is swapped out before the callbacks run, so reads that a completion starts
            // (read-ahead) land in a fresh vector for the next call rather than the one being
            // walked.
            reads.swap(m_host.m_vecReads);
            for (PendingRead& read : reads) {
                std::string data(static_cast<size_t>(read.m_nLength), '\0');
                for (int64_t i = 0; i < read.m_nLength; ++i) data[i] = ByteAt(read.m_nOffset + i);
                lengths.push_back(read.m_nLength);
                read.m_done(0, std::move(data));
            }
        });
        Settle();
        return lengths;
    }

    NetworkThread m_thread;
    std::unique_ptr<ClosureTarget> m_pTarget;
    FakeHost m_host;
    std::unique_ptr<TaskStreamSet> m_pSet;
};

TEST_F(TaskStreamSetTest, OpenInsideTheTorrentOnlyWithHandlesNeverReused) {
    // kTotal is one past the last byte, so it is refused just like -1 and a zero window, while
    // kTotal - 1 is accepted.
    EXPECT_EQ(Open(kTotal), 0);
    EXPECT_EQ(Open(-1), 0);
    EXPECT_EQ(Open(0, 0), 0);
    std::set<int32_t> seen;
    for (int i = 0; i < 5; ++i) {
        int32_t handle = Open(kTotal - 1);
        EXPECT_GT(handle, 0);
        EXPECT_TRUE(seen.insert(handle).second);
        m_pSet->Release(handle);
    }
    EXPECT_EQ(m_pSet->StreamCount(), 0u);
    char byte;
    // After its release a handle is unknown to Read and Query alike, and the count check shows
    // nothing was kept.
    EXPECT_EQ(m_pSet->Read(*seen.begin(), kTotal - 1, &byte, 1), TaskStreamSet::kUnknownHandle);
    EXPECT_EQ(m_pSet->Query(*seen.begin()), TaskStreamSet::kUnknownHandle);
}

TEST_F(TaskStreamSetTest, AStreamInAPieceNotYetVerifiedWaitsForIt) {
    int32_t handle = Open(3 * kPiece + 10);
    char buffer[64];
    // Repeated reads of an unverified piece answer kNotYet and never ask the host for data.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m_pSet->Read(handle, 3 * kPiece + 10, buffer, 64), TaskStreamSet::kNotYet);
    Settle();
    EXPECT_TRUE(m_host.m_vecReads.empty());
    PieceVerified(2);  // another piece: nothing to read yet
    EXPECT_TRUE(m_host.m_vecReads.empty());
    uint64_t generation = StreamDataSignal::Instance().Generation();
    PieceVerified(3);
    ASSERT_EQ(m_host.m_vecReads.size(), 1u);
    EXPECT_EQ(m_host.m_vecReads[0].m_nOffset, 3 * kPiece + 10);
    // The read stops at the piece boundary: 262144 - 10 = 262134 bytes.
    EXPECT_EQ(m_host.m_vecReads[0].m_nLength, kPiece - 10);  // the rest of the piece only
    EXPECT_EQ(CompleteReads(), (std::vector<int64_t>{kPiece - 10}));
    // Delivering data bumps the shared signal's generation, which is how waiting readers notice.
    EXPECT_NE(StreamDataSignal::Instance().Generation(), generation);  // readers are woken
    ASSERT_EQ(m_pSet->Read(handle, 3 * kPiece + 10, buffer, 64), 64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(buffer[i], ByteAt(3 * kPiece + 10 + i));
}

TEST_F(TaskStreamSetTest, ReadAheadFollowsPiecesUpToTheWindow) {
    AllReadable();
    int32_t handle = Open(100);
    std::vector<int64_t> jobs;
    for (int i = 0; i < 10; ++i) {
        // Each round answers the pending reads, and those answers start the next read-ahead. An
        // empty round means the window is full.
        std::vector<int64_t> done = CompleteReads();
        if (done.empty()) break;
        jobs.insert(jobs.end(), done.begin(), done.end());
    }
    // The rest of the first piece, three whole pieces, then what fills the window.
    EXPECT_EQ(jobs, (std::vector<int64_t>{kPiece - 100, kPiece, kPiece, kPiece, 100}));
    // Reading 1000 bytes makes room for 1000 more.
    std::vector<char> buffer(1000);
    // 262044 + 3 * 262144 + 100 = 1048576 bytes are buffered, and taking 1000 of them leaves room
    // for exactly one 1000-byte read.
    ASSERT_EQ(m_pSet->Read(handle, 100, buffer.data(), 1000), 1000);
    Settle();
    EXPECT_EQ(CompleteReads(), (std::vector<int64_t>{1000}));
}

TEST_F(TaskStreamSetTest, ReadsTakeWhatIsBufferedAtTheStreamsPositionOnly) {
    OnEngine([&] { m_host.m_setReadable.insert(0); });
    // Only piece 0 is readable, so the stream buffers just its last 300 bytes.
    int32_t handle = Open(kPiece - 300);
    CompleteReads();
    std::vector<char> buffer(4096);
    struct Step {
        int64_t m_nPosition;
        int32_t m_nCapacity;
        int32_t m_nResult;
    } steps[] = {
        {kPiece - 300, 100, 100},                       // part of what is there
        {kPiece - 300, 100, TaskStreamSet::kWrongPosition},  // the old position again
        {kPiece - 200, 4096, 200},                      // more than buffered: what is there
        {kPiece, 4096, TaskStreamSet::kNotYet},        // piece 1 is not verified
    };
    // The steps depend on each other. Each successful read advances the position, so the second
    // step's old offset is refused, and after 100 + 200 bytes the position sits at kPiece.
    for (const Step& step : steps) {
        EXPECT_EQ(m_pSet->Read(handle, step.m_nPosition, buffer.data(), step.m_nCapacity), step.m_nResult)
            << step.m_nPosition;
    }
    // Query reports the stream's current position, which the reads moved from kPiece - 300 to
    // kPiece.
    EXPECT_EQ(m_pSet->Query(handle), kPiece);
}

TEST_F(TaskStreamSetTest, WantedRangesAreClippedAndMerged) {
    struct Case {
        const char* m_szName;
        std::vector<std::pair<int64_t, int32_t>> m_streams;  // start, window
        std::vector<ByteRange> m_expected;
    } cases[] = {
        {"one", {{1000, 4096}}, {{1000, 4096}}},
        {"overlapping windows", {{0, 1048576}, {524288, 1048576}}, {{0, 1572864}}},
        {"touching", {{0, 100}, {100, 100}}, {{0, 200}}},
        {"apart, sorted", {{5000, 100}, {0, 100}}, {{0, 100}, {5000, 100}}},
        {"near the end", {{kTotal - 10, 1048576}}, {{kTotal - 10, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_szName);
        std::vector<int32_t> handles;
        // No piece is readable here, so these opens queue no reads and only the wanted ranges are
        // checked. In the overlapping case, [0, 1048576) and [524288, 1572864) merge into [0,
        // 1572864).
        for (auto [start, window] : c.m_streams) handles.push_back(Open(start, window));
        EXPECT_EQ(m_pSet->GetWantedRanges(), c.m_expected);
        for (int32_t handle : handles) m_pSet->Release(handle);
    }
    // A stream that reached the end wants nothing.
    AllReadable();
    // Only 10 bytes remain, so the whole window is clipped to one 10-byte read of piece 19.
    int32_t handle = Open(kTotal - 10);
    CompleteReads();
    char buffer[16];
    // A capacity of 16 returns 10, the bytes up to kTotal, after which the stream has nothing left
    // to want.
    ASSERT_EQ(m_pSet->Read(handle, kTotal - 10, buffer, 16), 10);
    EXPECT_TRUE(m_pSet->GetWantedRanges().empty());
}

TEST_F(TaskStreamSetTest, ReadsThatOutliveTheirStreamOrTheSetAreDropped) {
    AllReadable();
    int32_t handle = Open(0);
    ASSERT_EQ(m_host.m_vecReads.size(), 1u);
    // The host still holds the read for the released stream, so its later completion must find no
    // stream to fill.
    m_pSet->Release(handle);
    EXPECT_EQ(CompleteReads().size(), 1u);  // completes into nothing
    Open(0);
    ASSERT_EQ(m_host.m_vecReads.size(), 1u);
    // With the set destroyed, the pending read's callback runs with no set left to receive it.
    OnEngine([&] { m_pSet.reset(); });
    CompleteReads();
    // Reaching here without a crash or a sanitizer report is the check.
    SUCCEED();
}

}  // namespace
