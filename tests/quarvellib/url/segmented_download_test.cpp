// The pure parts of a segmented download: where connections read, file
// names on disk, and the resume record.
#include <gtest/gtest.h>

#include "core/piece_layout.h"
#include "core/piece_state.h"
#include "support/temp_dir.h"
#include "url/byte_range_set.h"
#include "url/download_file_name.h"
#include "url/range_scheduler.h"
#include "url/resume_record.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

// Received bytes cover [0, 2000000), which leaves one gap of 3000000 bytes. The connection has no
// position yet (-1), and another connection stands at the gap's start, so the gap is split instead
// of shared.
TEST(RangeScheduler, SplitsTheLongestGapInTheMiddleOfItsBlocks) {
    // 5000000 bytes: 64 KiB pieces of 8 KiB blocks; one gap of 3000000 bytes
    // whose start another connection stands at.
    PieceLayout layout = PieceLayout::ForUrl(5000000);
    // Both asserts pin the piece and block sizes that the expected offset is built from; with
    // other sizes from ForUrl the block count below would not hold.
    ASSERT_EQ(layout.PieceLength(), 65536);
    ASSERT_EQ(layout.BlockLength(), 8192);
    ByteRangeSet received;
    received.Add(0, 2000000);
    RangeScheduler scheduler(layout.BlockLength());
    // 3000000 / 8192 is about 366.2, so the gap holds 366 whole blocks; the split lands 183 of
    // them in, at 2000000 + 1499136 = 3499136.
    EXPECT_EQ(scheduler.NextRange(received, 5000000, -1, {2000000}), 2000000 + 183 * 8192);
}

// received lists half-open [begin, end) ranges, self is this connection's position or -1 for none,
// others are the positions of other connections, and nullopt in expected means nothing is left to
// read.
struct ScheduleCase {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> received;
    int64_t self;
    std::vector<int64_t> others;
    std::optional<int64_t> expected;
};

TEST(RangeScheduler, ChoosesWhereAConnectionReadsNext) {
    const int64_t total = 1000000, block = 4096;
    // With {100,200} and {300000,310000} received, the free gaps are [0,100), [200,300000) and
    // [310000,1000000). The last one, 690000 bytes, wins; once another connection stands at
    // 310000, the free [200,300000) is chosen over splitting it. A taken gap of 7 blocks stays
    // whole and gives its own start, but 8 blocks split 4 blocks in.
    const ScheduleCase cases[] = {
        {"a new download starts at zero", {}, -1, {}, 0},
        {"continues in place", {{0, 5000}}, 5000, {}, 5000},
        // 995000 bytes are 243 blocks: the split starts 121 blocks in.
        {"not where another stands", {{0, 5000}}, 5000, {5000}, 5000 + 121 * 4096},
        {"the longest free gap first", {{100, 200}, {300000, 310000}}, -1, {}, 310000},
        {"a free gap before splitting a taken one", {{100, 200}, {300000, 310000}}, -1, {310000}, 200},
        {"a gap of seven blocks is not split", {{0, total - 7 * block}}, -1, {total - 7 * block}, total - 7 * block},
        {"a gap of eight blocks is", {{0, total - 8 * block}}, -1, {total - 8 * block}, total - 4 * block},
        {"nothing missing", {{0, total}}, -1, {}, std::nullopt},
    };
    // Each row gets a fresh set and a fresh scheduler, so no state carries from one row to the
    // next.
    for (const ScheduleCase& c : cases) {
        ByteRangeSet received;
        for (auto [begin, end] : c.received) received.Add(begin, end);
        EXPECT_EQ(RangeScheduler(block).NextRange(received, total, c.self, c.others), c.expected) << c.name;
    }
}

TEST(RangeScheduler, ReadLimitStopsAtReceivedDataOrAnotherConnection) {
    ByteRangeSet received;
    received.Add(500, 600);
    // From 0 the read runs up to the first received byte at 500. With another connection at 300,
    // ahead of the start, it stops there instead. From 600 the connection at 300 lies behind, so
    // the read runs to the total of 1000.
    EXPECT_EQ(RangeScheduler::ReadLimit(received, 1000, 0, {}), 500);
    EXPECT_EQ(RangeScheduler::ReadLimit(received, 1000, 0, {300}), 300);
    EXPECT_EQ(RangeScheduler::ReadLimit(received, 1000, 600, {300}), 1000);
    EXPECT_EQ(RangeScheduler::ReadLimit(received, 1000, 550, {}), 550);  // already received: nothing
}

TEST(ByteRangeSet, MergesAndCountsOnlyNewBytes) {
    ByteRangeSet set;
    // Add returns only the bytes it newly covers; the third call adds just [20,30) and merges
    // everything into [10,40).
    EXPECT_EQ(set.Add(10, 20), 10);
    EXPECT_EQ(set.Add(30, 40), 10);
    EXPECT_EQ(set.Add(15, 35), 10);  // bridges both
    EXPECT_EQ(set.Covered(), 30);
    // NextCovered gives the first covered offset at or after its argument; 40 is the exclusive end
    // of [10,40), so nothing is found.
    EXPECT_EQ(set.NextCovered(0), 10);
    EXPECT_EQ(set.NextCovered(39), 39);
    EXPECT_EQ(set.NextCovered(40), ByteRangeSet::kNone);
    // Gaps(50) lists the uncovered stretches up to 50: [0,10) before the range and [40,50) after
    // it.
    std::vector<ByteRange> gaps = set.Gaps(50);
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0].m_nOffset, 0);
    EXPECT_EQ(gaps[0].m_nLength, 10);
    EXPECT_EQ(gaps[1].m_nOffset, 40);
    EXPECT_EQ(gaps[1].m_nLength, 10);
}

TEST(ByteRangeSet, RemoveForgetsExactlyTheGivenBytes) {
    // Over {[10,20), [30,40), [50,60)}: what is left, and the count.
    struct Case {
        const char* name;
        int64_t begin, end;
        std::vector<std::pair<int64_t, int64_t>> left;
    } cases[] = {
        {"nothing covered", 20, 30, {{10, 20}, {30, 40}, {50, 60}}},
        {"a whole range", 30, 40, {{10, 20}, {50, 60}}},
        {"the middle of one", 33, 36, {{10, 20}, {30, 33}, {36, 40}, {50, 60}}},
        {"across three, cutting both ends", 15, 55, {{10, 15}, {55, 60}}},
        {"from before the first", 0, 12, {{12, 20}, {30, 40}, {50, 60}}},
        {"past the last", 58, 100, {{10, 20}, {30, 40}, {50, 58}}},
        {"empty", 35, 35, {{10, 20}, {30, 40}, {50, 60}}},
        {"everything", 0, 100, {}},
    };
    for (const Case& c : cases) {
        ByteRangeSet set;
        for (int64_t at : {10, 30, 50}) set.Add(at, at + 10);
        set.Remove(c.begin, c.end);
        std::vector<std::pair<int64_t, int64_t>> left;
        int64_t covered = 0;
        // Each byte 0..99 is probed with Contains and the runs are rebuilt, so the expected ranges
        // and the byte count are checked independently of how the set stores them.
        for (int64_t at = 0; at < 100;) {
            if (!set.Contains(at)) {
                ++at;
                continue;
            }
            int64_t start = at;
            while (at < 100 && set.Contains(at)) ++at;
            left.emplace_back(start, at);
            covered += at - start;
        }
        EXPECT_EQ(left, c.left) << c.name;
        EXPECT_EQ(set.Covered(), covered) << c.name;
    }
}

// ---- file names ----

std::u16string U(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The name counts as taken when the file itself, its .tmp data file or its .cfg record exists.
// Each time ClaimUniqueName moves to "(1)a.zip" and marks the name fixed.
TEST(DownloadFileName, AnyOfTheThreeFilesMakesTheNameTaken) {
    for (const char* existing : {"a.zip", "a.zip.tmp", "a.zip.cfg"}) {
        TempDir dir;
        WriteFile(dir.File(existing), "x");
        DownloadFileName name;
        name.SetDirectory(U(dir.Path()));
        name.SetName(u"a.zip", false);
        name.ClaimUniqueName();
        EXPECT_EQ(name.Name(), u"(1)a.zip") << existing;
        EXPECT_TRUE(name.Fixed());
    }
}

// The default is index.html. A suggestion with reserved characters or without a dot is ignored, a
// better suggestion replaces an earlier one, and a name set with true is kept against later
// suggestions.
TEST(DownloadFileName, SuggestedNamesNeverReplaceABetterOne) {
    DownloadFileName name;
    EXPECT_EQ(name.Name(), u"index.html");
    name.SetName(u"file.iso", false);
    name.SetName(u"download?id=3", false);  // reserved characters
    EXPECT_EQ(name.Name(), u"file.iso");
    name.SetName(u"README", false);  // no dot
    EXPECT_EQ(name.Name(), u"file.iso");
    name.SetName(u"better.iso", false);
    EXPECT_EQ(name.Name(), u"better.iso");
    name.SetName(u"mine.bin", true);
    name.SetName(u"server.iso", false);
    EXPECT_EQ(name.Name(), u"mine.bin");
}

TEST(DownloadFileName, UnsafeSuggestionsStayInTheFolder) {
    TempDir dir;
    DownloadFileName name;
    name.SetDirectory(U(dir.Path()));
    name.SetName(u"../../etc/passwd", false);
    name.ClaimUniqueName();
    // Each path separator becomes "_", so the name cannot climb out of the chosen directory and
    // FullPath is that directory plus one name.
    EXPECT_EQ(name.Name(), u".._.._etc_passwd");
    EXPECT_EQ(name.FullPath(), U(dir.Path()) + u"/.._.._etc_passwd");
}

// Even with a name set as fixed, Finalize moves the .tmp data to the first free name "(1)a.zip",
// leaves the existing a.zip untouched, and deletes both the .tmp and the .cfg files.
TEST(DownloadFileName, FinalizeRenamesToAFreeNameAndDropsTheSideFile) {
    TempDir dir;
    WriteFile(dir.File("a.zip"), "older");
    WriteFile(dir.File("a.zip.tmp"), "new data");
    WriteFile(dir.File("a.zip.cfg"), "record");
    DownloadFileName name;
    name.SetDirectory(U(dir.Path()));
    name.SetName(u"a.zip", true);
    EXPECT_TRUE(name.Finalize());
    EXPECT_EQ(ReadFile(dir.File("(1)a.zip")), "new data");
    EXPECT_EQ(ReadFile(dir.File("a.zip")), "older");
    EXPECT_FALSE(FileExists(dir.File("a.zip.tmp")));
    EXPECT_FALSE(FileExists(dir.File("a.zip.cfg")));
}

// ---- resume record ----

TEST(ResumeRecord, RoundTripsEveryField) {
    ResumeRecord record;
    record.m_nTotalSize = 100000;
    record.m_nRangeSupport = 0;
    record.m_primary.m_strUrl = "http://127.0.0.1/a.zip";
    record.m_primary.m_strUserName = "u";
    record.m_primary.m_strPassword = "p";
    record.m_primary.m_nMethod = 1;
    // The post data holds a NUL byte and is built with an explicit length of 3, so the round trip
    // must keep all three bytes.
    record.m_primary.m_strPostData = std::string("a\0b", 3);
    record.m_primary.m_mapHeaders = {{"X-A", "1"}, {"X-B", "2"}};
    record.m_strPath = u"/tmp/r\u00e9sum\u00e9 \U0001F600.zip.tmp";
    PieceState pieces(PieceLayout::ForUrl(100000));
    // The bitfield comes from a real PieceState with piece 3 done, so a non-empty bitfield is
    // carried through.
    pieces.MarkPieceDone(3);
    record.m_strBitfield = pieces.Serialize();
    UrlDataSource mirror;
    mirror.m_strUrl = "ftp://127.0.0.2/a.zip";
    record.m_mirrors.push_back(mirror);

    std::string bytes = record.Serialize();
    ResumeRecord back;
    ASSERT_TRUE(back.Parse(bytes));
    EXPECT_EQ(back.m_nTotalSize, 100000);
    EXPECT_EQ(back.m_nRangeSupport, 0);
    // The primary source is compared as a whole with ==, covering credentials, method, post data
    // and headers at once.
    EXPECT_TRUE(back.m_primary == record.m_primary);
    EXPECT_EQ(back.m_strPath, record.m_strPath);
    EXPECT_EQ(back.m_strBitfield, record.m_strBitfield);
    ASSERT_EQ(back.m_mirrors.size(), 1u);
    EXPECT_EQ(back.m_mirrors[0].m_strUrl, mirror.m_strUrl);
    // The path is stored as raw UTF-16LE: the sign below the BMP as two units.
    EXPECT_NE(bytes.find(std::string("\x3d\xd8\x00\xde", 4)), std::string::npos);
}

TEST(ResumeRecord, MalformedRecordsAreRefusedAndExtrasSkipped) {
    ResumeRecord record;
    record.m_primary.m_strUrl = "http://h/f";
    std::string good = record.Serialize();
    ResumeRecord out;
    // The serialized record ends with the e that closes it. Dropping that e and appending i5e,
    // 3:abc and a new e adds two unknown values, which Parse must pass over.
    EXPECT_TRUE(out.Parse(good.substr(0, good.size() - 1) + "i5e3:abce"));  // later values skipped
    std::string badSupport = good;
    // The first i2e in the text becomes i9e, a value Parse must refuse.
    badSupport.replace(badSupport.find("i2e"), 3, "i9e");
    // Refused inputs: an empty string, an empty list, a record cut two bytes short, a bad support
    // value, and a bare integer in place of the record.
    for (const std::string& bad : {std::string(""), std::string("le"), good.substr(0, good.size() - 2), badSupport,
                                   std::string("i3e")})
        EXPECT_FALSE(out.Parse(bad)) << bad;
}

}  // namespace
