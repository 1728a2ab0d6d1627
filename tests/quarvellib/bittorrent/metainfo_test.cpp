// Torrent files: a table of hand-made documents, then torrents made by
// mktorrent and by libtorrent, read back and compared with what libtorrent
// itself reads from them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "bittorrent/sha1.h"
#include "bittorrent/torrent_metainfo.h"
#include "core/content_hash.h"
#include "core/error_codes.h"
#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/temp_dir.h"
#include "text/text.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

// Bencodes a byte string as its byte count, a colon and the bytes, so S("name") gives "4:name".
// Because size() counts bytes, UTF-8 sequences and embedded NULs are counted byte by byte.
std::string S(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

// A root dictionary around an info dictionary's inner entries.
std::string Torrent(const std::string& infoEntries, const std::string& rootEntries = "") {
    // Places the root entries ahead of the "info" key and never sorts them, so tests can put keys
    // in any order. For example, Torrent("x", "y") gives "dy4:infodxee". Both arguments must
    // already be bencoded entries.
    return "d" + rootEntries + "4:info" + "d" + infoEntries + "e" + "e";
}

// One string of 20 bytes, the size of a single SHA-1 digest: enough pieces for any torrent whose
// whole length fits in one piece.
const std::string kPieces20 = S(std::string(20, 'h'));
// The inner entries of a single-file info dictionary. It holds 10 bytes in one 16384-byte piece,
// so the one digest in kPieces20 is exactly the count needed.
const std::string kSingle = "6:lengthi10e" + S("name") + S("file.bin") + "12:piece lengthi16384e6:pieces" + kPieces20;

// The parser gives paths and names as UTF-16, so each expected UTF-8 path is converted before
// comparison.
std::u16string U(const std::string& utf8) { return Utf8ToUtf16(utf8); }

// Each case's bytes go to a fresh TorrentMetainfo. A refused case must report the invalid-torrent
// code. An accepted case must list its files in the given order, and TotalLength must equal the
// sum of their lengths.
TEST(Metainfo, DocumentsTable) {
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        // A multi-file path starts with "/" and is relative to the torrent's folder. A single-file
        // path is the bare name, with no leading slash.
        std::vector<std::pair<std::string, int64_t>> files;  // UTF-8 path, length
    };
    // The shared tail of every multi-file info dictionary, named "top". withFiles puts the "files"
    // list in front of it.
    std::string multi = "12:piece lengthi16384e6:pieces" + kPieces20 + S("name") + S("top");
    auto withFiles = [&](const std::string& list) { return Torrent("5:filesl" + list + "e" + multi); };
    // Builds one file dictionary. The components are already-bencoded strings joined together, so
    // passing "" gives an empty path list.
    auto entry = [](const std::string& components, int64_t length) {
        return "d6:lengthi" + std::to_string(length) + "e4:pathl" + components + "ee";
    };
    std::vector<Case> cases = {
        {"single file", Torrent(kSingle), true, {{"file.bin", 10}}},
        {"bytes after the root are ignored", Torrent(kSingle) + "garbage", true, {{"file.bin", 10}}},
        {"multi-file path a/b.txt", withFiles(entry(S("a") + S("b.txt"), 5)), true, {{"/a/b.txt", 5}}},
        {"name.utf-8 wins over name",
         Torrent(kSingle + S("name.utf-8") + S("\xc3\xa9t\xc3\xa9.bin")), true, {{"\xc3\xa9t\xc3\xa9.bin", 10}}},
        {"path.utf-8 wins over path",
         withFiles("d6:lengthi1e4:pathl" + S("x") + "e10:path.utf-8l" + S("y") + "ee"), true, {{"/y", 1}}},
        {"non-string components are skipped", withFiles(entry(S("a") + "i5e" + S("b"), 1)), true, {{"/a/b", 1}}},
        {"empty files", withFiles(entry(S("e"), 0) + entry(S("f"), 3)), true, {{"/e", 0}, {"/f", 3}}},
        {"files is a dictionary", Torrent("5:filesde" + multi), false, {}},
        {"neither files nor length", Torrent("12:piece lengthi16384e6:pieces" + kPieces20 + S("name") + S("n")),
         false, {}},
        {"length is a string", Torrent("6:length2:10" + S("name") + S("n") + "12:piece lengthi1e6:pieces0:"), false, {}},
        {"no pieces", Torrent("6:lengthi1e" + S("name") + S("n") + "12:piece lengthi1e"), false, {}},
        {"no name", Torrent("6:lengthi1e12:piece lengthi1e6:pieces0:"), false, {}},
        {"info is a list", "d4:infole" "e", false, {}},
        {"root is a list", "l" + Torrent(kSingle) + "e", false, {}},
        {"truncated", Torrent(kSingle).substr(0, 40), false, {}},
        {"announce-list with a plain string", Torrent(kSingle, "13:announce-listl" + S("http://a/") + "e"), true,
         {{"file.bin", 10}}},
        {"announce-list with an integer", Torrent(kSingle, "13:announce-listli5ee"), false, {}},
        {"announce-list not a list", Torrent(kSingle, "13:announce-list" + S("http://a/")), false, {}},
        // Hostile names and paths stay inside the torrent's folder.
        {"dot-dot components", withFiles(entry(S("..") + S("..") + S("etc") + S("passwd"), 1)), true,
         {{"/_/_/etc/passwd", 1}}},
        {"dot, empty and slash components", withFiles(entry(S(".") + S("") + S("a/b") + S("/abs"), 1)), true,
         {{"/_/_/a_b/_abs", 1}}},
        {"NUL inside a component", withFiles(entry(S(std::string("a\0b", 3)), 1)), true, {{"/a_b", 1}}},
        {"empty component list", withFiles(entry("", 2)), true, {{"/_", 2}}},
        {"single-file name ..", Torrent("6:lengthi1e" + S("name") + S("..") + "12:piece lengthi1e6:pieces" + kPieces20),
         true, {{"_", 1}}},
        {"single-file name with a slash",
         Torrent("6:lengthi1e" + S("name") + S("../../x") + "12:piece lengthi1e6:pieces" + kPieces20), true,
         {{".._.._x", 1}}},
        {"two entries for one file", withFiles(entry(S("a"), 1) + entry(S("a"), 2)), false, {}},
        {"duplicate after rewriting", withFiles(entry(S(".."), 1) + entry(S("."), 2)), false, {}},
        {"negative length", withFiles(entry(S("a"), -5)), false, {}},
        {"negative single length", Torrent("6:lengthi-1e" + S("name") + S("n") + "12:piece lengthi1e6:pieces0:"),
         false, {}},
        {"total beyond the limit", withFiles(entry(S("a"), int64_t{1} << 49) + entry(S("b"), int64_t{1} << 49) +
                                             entry(S("c"), int64_t{1} << 49)),
         false, {}},
        // A key the torrent's meaning depends on, given twice: other
        // clients may read either value, so the torrent is refused.
        {"info twice", "d4:info" "d" + kSingle + "e" "4:info" "d" + kSingle + "e" "e", false, {}},
        {"name twice", Torrent(kSingle + S("name") + S("other")), false, {}},
        {"length twice in a file entry",
         withFiles("d6:lengthi1e4:pathl" + S("a") + "e6:lengthi2ee"), false, {}},
        {"an unread key twice is harmless", Torrent(kSingle + S("x-private") + "i1e" + S("x-private") + "i2e"), true,
         {{"file.bin", 10}}},
    };
    for (const Case& c : cases) {
        TorrentMetainfo info;
        bool ok = info.ParseMetainfo(c.bytes);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (!ok) {
            EXPECT_EQ(info.GetError(), kErrorBtInvalidTorrentFile) << c.what;
            continue;
        }
        // ASSERT returns from the whole test. A wrong file count therefore stops the later cases
        // too, rather than indexing past the shorter list.
        ASSERT_EQ(info.Files().size(), c.files.size()) << c.what;
        int64_t total = 0;
        for (size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(info.Files()[i].m_strPath, U(c.files[i].first)) << c.what;
            EXPECT_EQ(info.Files()[i].m_nLength, c.files[i].second) << c.what;
            total += c.files[i].second;
        }
        // In the "empty files" case, for example, the expected total is 0 + 3 = 3.
        EXPECT_EQ(info.TotalLength(), total) << c.what;
    }
}

TEST(Metainfo, InfoHashIsOfTheBytesAsReceived) {
    // Every other client hashes the info dictionary as it stands in the
    // file; a re-encoding of any of these would name another swarm.
    const std::string pieces = "6:pieces" + kPieces20;
    struct Case {
        const char* what;
        std::string info;
    };
    // Each info value keeps length 10 and name "f", but its bytes are non-canonical: keys out of
    // order, integers written as "i010e" or "i+10e", a string length of "01", or a repeated unread
    // key. Re-encoding any of these would change the digest.
    const Case cases[] = {
        {"sorted", "d6:lengthi10e" + S("name") + S("f") + "12:piece lengthi16384e" + pieces + "e"},
        {"unsorted keys", "d" + pieces + "12:piece lengthi16384e" + S("name") + S("f") + "6:lengthi10ee"},
        {"leading zero", "d6:lengthi010e" + S("name") + S("f") + "12:piece lengthi16384e" + pieces + "e"},
        {"plus sign", "d6:lengthi+10e" + S("name") + S("f") + "12:piece lengthi16384e" + pieces + "e"},
        {"string length with a leading zero", "d6:lengthi10e" + S("name") + "01:f" + "12:piece lengthi16384e" + pieces + "e"},
        {"an unread key twice", "d6:lengthi10e1:xi1e1:xi2e" + S("name") + S("f") + "12:piece lengthi16384e" + pieces + "e"},
    };
    for (const Case& c : cases) {
        TorrentMetainfo info;
        // The info value sits after an "announce" entry inside the root. The expected digest is
        // therefore that of the info slice alone, not of the whole document.
        ASSERT_TRUE(info.ParseMetainfo("d8:announce" + S("http://t/") + "4:info" + c.info + "e")) << c.what;
        EXPECT_EQ(LowerHex(info.InfoHash()), LowerHex(Sha1::Of(c.info))) << c.what;
        EXPECT_EQ(info.TotalLength(), 10) << c.what;
        EXPECT_EQ(info.Name(), u"f") << c.what;
    }
}

TEST(Metainfo, TrackersNodesAndWebSeeds) {
    std::string root = S("announce") + S("http://first/") + "13:announce-listll" + S("http://a/") + "i1e" +
                       S("http://b/") + "e" + S("udp://c/") + "l" + S("http://first/") + "ee" + S("nodes") + "ll" +
                       S("n1") + "i6881eel" + S("bad") + "el" + S("n2") + "i1ei2eel" + S("n3") + "i7ee" + "e" +
                       S("url-list") + "l" + S("http://w1/") + "i3e" + S("ftp://w2/") + "e";
    TorrentMetainfo info;
    ASSERT_TRUE(info.ParseMetainfo(Torrent(kSingle, root)));
    EXPECT_EQ(info.Trackers(),
              (std::vector<std::string>{"http://first/", "http://a/", "http://b/", "udp://c/", "http://first/"}));
    ASSERT_EQ(info.Nodes().size(), 2u);
    EXPECT_EQ(info.Nodes()[0].m_strHost, "n1");
    EXPECT_EQ(info.Nodes()[0].m_nPort, 6881);
    EXPECT_EQ(info.Nodes()[1].m_strHost, "n3");
    EXPECT_EQ(info.UrlList(), (std::vector<std::string>{"http://w1/", "ftp://w2/"}));

    TorrentMetainfo single;
    // A "url-list" given as one string rather than a list still yields a one-element list. With no
    // "announce" or announce-list, GetTrackers returns false while GetUrlList returns true.
    ASSERT_TRUE(single.ParseMetainfo(Torrent(kSingle, S("url-list") + S("http://only/"))));
    EXPECT_EQ(single.UrlList(), (std::vector<std::string>{"http://only/"}));
    std::vector<std::string> copy;
    EXPECT_FALSE(single.GetTrackers(copy));
    EXPECT_TRUE(single.GetUrlList(copy));
}

// BEP 27. Whatever else claims privacy is taken at its word: naming a
// private torrent to the DHT cannot be taken back.
TEST(Metainfo, PrivateFlag) {
    // Only an absent key or the integer 0 leaves the torrent public. Any other integer, a string
    // or a list marks it private.
    const struct {
        const char* entry;
        bool isPrivate;
    } cases[] = {
        {"", false},
        {"7:privatei0e", false},
        {"7:privatei1e", true},
        {"7:privatei2e", true},
        {"7:private1:1", true},
        {"7:privatele", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        TorrentMetainfo info;
        ASSERT_TRUE(info.ParseMetainfo(Torrent(kSingle + c.entry)));
        EXPECT_EQ(info.IsPrivate(), c.isPrivate);
    }
    // Outside the info dictionary it is not part of the torrent's identity.
    TorrentMetainfo outside;
    // The same key placed in the root dictionary instead of the info dictionary is ignored.
    ASSERT_TRUE(outside.ParseMetainfo(Torrent(kSingle, "7:privatei1e")));
    EXPECT_FALSE(outside.IsPrivate());
}

// A torrent is accepted only if its piece length is positive and at most kMaxPieceLength, and its
// digest count equals the total divided by the piece length, rounded up. For example, 32769 bytes
// in 16384-byte pieces need ceil(32769/16384) = 3 digests, so 2 or 4 are refused. An empty torrent
// needs 0 digests. The last case would need 2^49 digests and has only one.
TEST(Metainfo, ATorrentThatCouldNeverBeVerifiedIsRefusedWhenLoaded) {
    // Loaded, such a torrent passed --show-files and the file dialogs and
    // then brought the task down when it started.
    struct Case {
        int64_t total, pieceLength;
        size_t digests;
        bool usable;
    };
    for (const Case& c : std::vector<Case>{{10, 16384, 1, true},
                                           {32768, 16384, 2, true},
                                           {32769, 16384, 2, false},
                                           {32769, 16384, 3, true},
                                           {32769, 16384, 4, false},
                                           {10, 16384, 0, false},
                                           {10, 0, 0, false},
                                           {10, 0, 1, false},
                                           {10, -16384, 0, false},
                                           {10, -16384, 1, false},
                                           {0, 16384, 0, true},
                                           {0, 16384, 1, false},
                                           {10, TorrentMetainfo::kMaxPieceLength, 1, true},
                                           {10, TorrentMetainfo::kMaxPieceLength + 1, 1, false},
                                           {10, int64_t{1} << 30, 1, false},
                                           {10, std::numeric_limits<int64_t>::max(), 1, false},
                                           {10, std::numeric_limits<int64_t>::min(), 1, false},
                                           // Far more pieces than digests.
                                           {int64_t{1} << 49, 1, 1, false}}) {
        // Each digest is 20 'd' bytes. Only their count matters here, not their value.
        std::string doc = Torrent("6:lengthi" + std::to_string(c.total) + "e" + S("name") + S("f") +
                                  "12:piece lengthi" + std::to_string(c.pieceLength) + "e6:pieces" +
                                  S(std::string(c.digests * 20, 'd')));
        TorrentMetainfo info;
        std::string what = std::to_string(c.total) + "/" + std::to_string(c.pieceLength) + "/" + std::to_string(c.digests);
        // The refusal must come from ParseMetainfo itself, not from a later call.
        ASSERT_EQ(info.ParseMetainfo(doc), c.usable) << what;
        if (!c.usable) {
            EXPECT_EQ(info.GetError(), kErrorBtInvalidTorrentFile) << what;
            continue;
        }
        EXPECT_EQ(info.CheckUsable(), 0) << what;
        // The placeholder entry checks that GetPieceHashes replaces the vector's contents rather
        // than appending to them; with zero digests the result must be empty.
        std::vector<std::string> hashes{"untouched"};
        ASSERT_TRUE(info.GetPieceHashes(hashes)) << what;
        EXPECT_EQ(hashes.size(), c.digests) << what;
    }
}

TEST(Metainfo, LongListsAreCutNotKept) {
    // Three-byte entries would cost ten times their size as strings, and a
    // tracker client each.
    std::string trackers, seeds, nodes;
    // Each list is given 500 entries beyond the limit. Parsing still succeeds, and each list is
    // cut to exactly kMaxListEntries.
    for (size_t i = 0; i < TorrentMetainfo::kMaxListEntries + 500; ++i) {
        trackers += S("u");
        seeds += S("w");
        // Every node is a well-formed [host, port] pair, so entries are dropped only for their
        // number, never for their form.
        nodes += "l" + S("n") + "i1ee";
    }
    TorrentMetainfo info;
    ASSERT_TRUE(info.ParseMetainfo(Torrent(kSingle, "13:announce-listl" + trackers + "e5:nodesl" + nodes + "e8:url-listl" +
                                                        seeds + "e")));
    EXPECT_EQ(info.Trackers().size(), TorrentMetainfo::kMaxListEntries);
    EXPECT_EQ(info.UrlList().size(), TorrentMetainfo::kMaxListEntries);
    EXPECT_EQ(info.Nodes().size(), TorrentMetainfo::kMaxListEntries);
}

// One TorrentMetainfo is reused across every Load. Each failure sets its own code, and a good file
// still loads after earlier failures.
TEST(Metainfo, LoadRefusesWhatIsNotATorrentFile) {
    TempDir dir;
    TorrentMetainfo info;
    EXPECT_FALSE(info.Load(dir.File("missing.torrent")));
    EXPECT_EQ(info.GetError(), kErrorOpenFileFailed);
    // A directory cannot be read as a file and reports the same code as a missing one.
    EXPECT_FALSE(info.Load(dir.Path()));
    EXPECT_EQ(info.GetError(), kErrorOpenFileFailed);
    // Opening a named pipe for reading blocks until a writer appears, and none ever does here.
    ASSERT_EQ(RunCommand({"mkfifo", dir.File("fifo.torrent")}), 0);
    EXPECT_FALSE(info.Load(dir.File("fifo.torrent"))) << "a FIFO must not hang the caller";
    WriteFile(dir.File("junk.torrent"), "this is not bencode");
    EXPECT_FALSE(info.Load(dir.File("junk.torrent")));
    EXPECT_EQ(info.GetError(), kErrorBtInvalidTorrentFile);
    WriteFile(dir.File("ok.torrent"), Torrent(kSingle));
    EXPECT_TRUE(info.Load(dir.File("ok.torrent")));
    EXPECT_EQ(info.Name(), u"file.bin");
}

// ---- torrents made by real tools ----

struct Content {
    // The name of the file or folder created in the temp directory, which is also what the torrent
    // is made from.
    const char* name;
    // Chooses between one file and a tree of several files.
    bool single;
};

// The single file is 3 MiB plus 777 bytes, so its last piece is partial at every piece size tried.
// The tree mixes nested and non-ASCII folders, an empty file and a one-byte file.
void MakeContent(const TempDir& dir, const Content& content) {
    std::string root = dir.File(content.name);
    if (content.single) {
        WriteRandomFile(root, 3 * 1024 * 1024 + 777, 5);
        return;
    }
    // One mkdir -p call creates both the nested sub/deeper chain and the second top-level folder.
    RunCommand({"mkdir", "-p", root + "/sub/deeper", root + "/\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0"});
    WriteRandomFile(root + "/a.bin", 1000000, 1);
    WriteFile(root + "/empty.txt", "");
    WriteRandomFile(root + "/sub/deeper/\xe6\x96\x87\xe4\xbb\xb6.dat", 2 * 1024 * 1024 + 3, 2);
    WriteRandomFile(root + "/\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0/caf\xc3\xa9 \xf0\x9f\x8e\xb5.bin", 70000, 3);
    WriteFile(root + "/sub/one.txt", "1");
}

// Reads the torrent with our parser and with the external tool's "info" JSON, then compares the
// hash, name, sizes, piece counts, trackers, web seeds and every file.
void CompareWithLibtorrent(const std::string& torrent, const std::string& what) {
    TorrentMetainfo info;
    ASSERT_TRUE(info.Load(torrent)) << what << " error " << info.GetError();
    std::string output;
    ASSERT_EQ(RunTorrentTool({"info", torrent}, &output), 0) << output;
    nlohmann::json expected = nlohmann::json::parse(output);
    EXPECT_EQ(LowerHex(info.InfoHash()), expected["info_hash"].get<std::string>()) << what;
    EXPECT_EQ(Utf16ToUtf8Path(info.Name()), expected["name"].get<std::string>()) << what;
    EXPECT_EQ(info.TotalLength(), expected["total_size"].get<int64_t>()) << what;
    EXPECT_EQ(info.PieceLength(), expected["piece_length"].get<int64_t>()) << what;
    EXPECT_EQ(info.PieceCount(), expected["num_pieces"].get<int64_t>()) << what;
    EXPECT_EQ(info.CheckUsable(), 0) << what;
    // "announce" repeats the first entry of "announce-list"; duplicates are
    // kept here and dropped by libtorrent.
    std::vector<std::string> trackers;
    // Keeps the first occurrence of each URL in order, matching a list in which duplicates are
    // dropped.
    for (const std::string& url : info.Trackers())
        if (std::find(trackers.begin(), trackers.end(), url) == trackers.end()) trackers.push_back(url);
    EXPECT_EQ(trackers, expected["trackers"].get<std::vector<std::string>>()) << what;
    EXPECT_EQ(info.UrlList(), expected["web_seeds"].get<std::vector<std::string>>()) << what;
    const auto& files = expected["files"];
    ASSERT_EQ(info.Files().size(), files.size()) << what;
    // A single-file torrent is recognised as its only path lacking a leading "/", the same form
    // the table test expects.
    bool single = info.Files().size() == 1 && info.Files()[0].m_strPath.front() != u'/';
    for (size_t i = 0; i < files.size(); ++i) {
        // libtorrent puts the torrent's name in front of a multi-file path.
        std::string path = single ? Utf16ToUtf8Path(info.Files()[i].m_strPath)
                                  : Utf16ToUtf8Path(info.Name()) + Utf16ToUtf8Path(info.Files()[i].m_strPath);
        EXPECT_EQ(path, files[i]["path"].get<std::string>()) << what;
        EXPECT_EQ(info.Files()[i].m_nLength, files[i]["size"].get<int64_t>()) << what;
    }
}

// The test is skipped when either tool is absent. Pieces range from 2^14 to 2^24 bytes, and the
// counter gives each generated torrent its own file so none is overwritten.
TEST(Metainfo, TorrentsFromMktorrentAndLibtorrent) {
    if (!HaveProgram("mktorrent") || !HaveLibtorrent()) GTEST_SKIP() << "mktorrent or python3-libtorrent missing";
    TempDir dir;
    int made = 0;
    // The literal is split in two because a \x escape would otherwise take the following hex
    // letter 'b' into its value.
    for (const Content& content : {Content{"single.bin", true}, Content{"\xc3\x9c" "ber Ordner", false}}) {
        MakeContent(dir, content);
        std::string source = dir.File(content.name);
        for (int exponent : {14, 15, 18, 21, 24}) {
            std::string what = std::string(content.name) + " 2^" + std::to_string(exponent);
            // mktorrent makes pieces of 32 KiB and up; libtorrent goes down to 16 KiB.
            if (exponent >= 15) {
                std::string torrent = dir.File(std::to_string(++made) + ".torrent");
                std::string output;
                // -l takes the piece length as a power of two, and the two -a options and one -w
                // option supply trackers and a web seed to compare.
                ASSERT_EQ(RunCommand({"mktorrent", "-l", std::to_string(exponent), "-a", "http://127.0.0.1/announce",
                                      "-a", "udp://127.0.0.1:6969", "-w", "http://127.0.0.1/seed/", "-o", torrent,
                                      source},
                                     &output),
                          0)
                    << output;
                CompareWithLibtorrent(torrent, "mktorrent " + what);
            }
            std::string torrent = dir.File(std::to_string(++made) + ".torrent");
            std::vector<std::string> extra = {"--tracker", "http://127.0.0.1:1/a", "--web-seed", "http://127.0.0.1/w/"};
            // An empty result from the helper counts as a failure to build the torrent.
            ASSERT_FALSE(MakeTorrentWithLibtorrent(source, torrent, int64_t{1} << exponent, extra).empty());
            CompareWithLibtorrent(torrent, "libtorrent " + what);
        }
    }
}

}  // namespace
