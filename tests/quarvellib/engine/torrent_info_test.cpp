// Torrent files through the flat interface: load, read, delete, and
// handles that are not (or no longer) registered.
#include <gtest/gtest.h>

#include <string>

#include "quarvel.h"
#include "support/temp_dir.h"
#include "text/text.h"

using namespace pellago::test;

namespace {

// Builds a bencoded byte string: the byte count in decimal, a colon, then the bytes, so S("info")
// gives "4:info". The count is size() in bytes, so the UTF-8 name "M\xc3\xbcsik" counts 6, not 5.
std::string S(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

std::u16string Wide(const std::string& utf8) { return quarvel::Utf8ToUtf16(utf8); }

// The getters take UTF-16 paths with an explicit length, so the UTF-8 path is converted first and
// its code-unit count is passed alongside.
QuarvelTorrentInfo Load(const std::string& path) {
    std::u16string wide = Wide(path);
    return TorrentInfoLoad(wide.data(), static_cast<int32_t>(wide.size()));
}

// The getter's return value is used as the string length, so a return of 0 yields an empty string.
std::u16string FilePath(QuarvelTorrentInfo info, int32_t index) {
    char16_t buffer[256];
    return std::u16string(buffer, TorrentInfoGetFilePath(info, index, buffer, 256));
}

TEST(TorrentInfo, LoadsAndAnswersItsGetters) {
    TempDir dir;
    std::string name = "M\xc3\xbcsik";
    // Two files of 100 and 0 bytes. The total is 100, which fits in one piece of 32768, so there
    // is exactly one 20-byte digest. There is one announce URL plus a one-entry announce-list,
    // which makes two trackers, and url-list is a single string rather than a list.
    std::string torrent = "d" + S("announce") + S("http://127.0.0.1/a") + S("announce-list") + "ll" +
                          S("udp://127.0.0.1:9/b") + "ee" + S("info") + "d" + S("files") + "ld" + S("length") +
                          "i100e" + S("path") + "l" + S("one.bin") + "eed" + S("length") + "i0e" + S("path") + "l" +
                          S("sub") + S("\xe6\x96\x87.txt") + "ee" + "e" + S("name") + S(name) + S("piece length") +
                          "i32768e" + S("pieces") + S(std::string(20, 'p')) + "e" + S("url-list") + S("http://w/") +
                          "e";
    WriteFile(dir.File("t.torrent"), torrent);
    QuarvelTorrentInfo info = Load(dir.File("t.torrent"));
    ASSERT_NE(info, nullptr);
    // After a successful load the last error reads 0.
    EXPECT_EQ(TorrentInfoGetLastError(), 0);
    EXPECT_EQ(TorrentInfoGetFileCount(info), 2);
    EXPECT_EQ(FilePath(info, 0), u"one.bin");
    EXPECT_EQ(FilePath(info, 1), Wide("sub/\xe6\x96\x87.txt"));
    char16_t wide[64];
    EXPECT_EQ(std::u16string(wide, TorrentInfoGetFileName(info, 1, wide, 64)), Wide("\xe6\x96\x87.txt"));
    EXPECT_EQ(std::u16string(wide, TorrentInfoGetName(info, wide, 64)), Wide(name));
    EXPECT_EQ(TorrentInfoGetFileSize(info, 0), 100);
    // Only indexes 0 and 1 exist, so index 2 gets the invalid size -1.
    EXPECT_EQ(TorrentInfoGetFileSize(info, 2), -1);
    EXPECT_EQ(TorrentInfoGetTotalSize(info), 100);
    EXPECT_EQ(TorrentInfoGetPieceSize(info), 32768);
    char bytes[64];
    // 40 characters are returned, as many as the 40-character hashes compared elsewhere in these
    // tests.
    EXPECT_EQ(TorrentInfoGetInfoHash(info, bytes, 64), 40);
    EXPECT_EQ(TorrentInfoGetTrackerCount(info), 2);
    EXPECT_EQ(std::string(bytes, TorrentInfoGetTracker(info, 1, bytes, 64)), "udp://127.0.0.1:9/b");
    // Past the last of the two trackers, nothing is written and 0 is returned.
    EXPECT_EQ(TorrentInfoGetTracker(info, 2, bytes, 64), 0);
    EXPECT_EQ(TorrentInfoGetWebSeedCount(info), 1);
    EXPECT_EQ(std::string(bytes, TorrentInfoGetWebSeed(info, 0, bytes, 64)), "http://w/");
    TorrentInfoDelete(info);

    // Deleted, never made, null: every getter answers its invalid value.
    int bogus = 0;
    // Three handles that must all be refused: the one just deleted, the address of a local int
    // that no load ever returned, and null. TorrentInfoDelete on each must be harmless too.
    for (QuarvelTorrentInfo stale : {info, reinterpret_cast<QuarvelTorrentInfo>(&bogus), QuarvelTorrentInfo{}}) {
        EXPECT_EQ(TorrentInfoGetFileCount(stale), 0);
        EXPECT_EQ(TorrentInfoGetFilePath(stale, 0, wide, 64), 0);
        EXPECT_EQ(TorrentInfoGetFileSize(stale, 0), -1);
        EXPECT_EQ(TorrentInfoGetTotalSize(stale), -1);
        EXPECT_EQ(TorrentInfoGetPieceSize(stale), -1);
        EXPECT_EQ(TorrentInfoGetInfoHash(stale, bytes, 64), 0);
        EXPECT_EQ(TorrentInfoGetTrackerCount(stale), 0);
        TorrentInfoDelete(stale);
    }
}

TEST(TorrentInfo, FailedLoadsSayWhy) {
    TempDir dir;
    EXPECT_EQ(Load(dir.File("missing.torrent")), nullptr);
    EXPECT_EQ(TorrentInfoGetLastError(), 10001007);  // OPEN_FILE_FAILED
    // The info value is an integer rather than a dictionary, so the file opens but does not parse.
    WriteFile(dir.File("bad.torrent"), "d4:infoi1ee");
    EXPECT_EQ(Load(dir.File("bad.torrent")), nullptr);
    EXPECT_EQ(TorrentInfoGetLastError(), QUARVEL_ERROR_BT_INVALID_TORRENT_FILE);
}

// Torrents that parse but could never be verified. Once shown as fine,
// such a file brought the whole program down when its task started.
TEST(TorrentInfo, ATorrentThatCannotBeDownloadedIsRefusedWhereverItEnters) {
    // Builds a one-file torrent from the given length and piece-length texts, with digests × 20
    // filler bytes as its pieces.
    auto single = [](const std::string& length, const std::string& pieceLength, size_t digests) {
        return "d" + S("info") + "d" + S("length") + "i" + length + "e" + S("name") + S("x.bin") + S("piece length") +
               "i" + pieceLength + "e" + S("pieces") + S(std::string(digests * 20, 'p')) + "ee";
    };
    struct Case {
        const char* what;
        std::string torrent;
    };
    // The piece count is the length divided by the piece length, rounded up. For 100000 / 32768
    // that is 4 pieces against 3 digests, and for 100 bytes it is 1 piece against 2 digests. A
    // length of 0 needs no piece at all, yet one digest is given, and 19 bytes is no whole number
    // of digests.
    const Case cases[] = {
        {"piece length 0", single("100", "0", 1)},
        {"negative piece length", single("100", "-32768", 1)},
        {"piece length beyond the limit", single("100", std::to_string(int64_t{1} << 40), 1)},
        {"too few digests", single("100000", "32768", 3)},
        {"too many digests", single("100", "32768", 2)},
        {"digests not a multiple of 20", "d" + S("info") + "d" + S("length") + "i100e" + S("name") + S("x.bin") +
                                             S("piece length") + "i32768e" + S("pieces") + S(std::string(19, 'p')) +
                                             "ee"},
        {"nothing to download, yet a digest", single("0", "32768", 1)},
    };
    ASSERT_EQ(EngineInitialize(), 0);
    // Each case is refused twice. TorrentInfoLoad rejects it, and a task built from the same file
    // is still created but must end in the error state with the same code once started.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir.File("t.torrent"), c.torrent);
        EXPECT_EQ(Load(dir.File("t.torrent")), nullptr);
        EXPECT_EQ(TorrentInfoGetLastError(), QUARVEL_ERROR_BT_INVALID_TORRENT_FILE);

        std::u16string torrent = Wide(dir.File("t.torrent"));
        std::u16string save = Wide(dir.File("out"));
        QuarvelTask task = TaskCreateFromTorrent(torrent.data(), static_cast<int32_t>(torrent.size()));
        ASSERT_NE(task, nullptr);
        TaskSetSaveDirectory(task, save.data(), static_cast<int32_t>(save.size()));
        TaskStart(task);
        // Waits up to 120 s for the one task; 0 is expected once it has gone idle.
        EXPECT_EQ(TaskWaitIdle(&task, 1, 120000), 0);
        EXPECT_EQ(TaskGetState(task), QUARVEL_TASK_ERROR);
        EXPECT_EQ(TaskGetErrorCode(task), QUARVEL_ERROR_BT_INVALID_TORRENT_FILE);
        TaskDelete(task);
    }
    EngineShutdown();
}

}  // namespace
