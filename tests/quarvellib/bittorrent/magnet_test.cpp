// Magnet links and the .torrent a magnet task writes from fetched metadata.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bittorrent/magnet_link.h"
#include "bittorrent/sha1.h"
#include "bittorrent/torrent_file_writer.h"
#include "bittorrent/torrent_metainfo.h"
#include "core/content_hash.h"
#include "core/bencode.h"
#include "support/libtorrent_peer.h"
#include "support/temp_dir.h"
#include "text/text.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

// Forty hex digits, the twenty bytes of an info hash; the tables compare against LowerHex of the
// parsed hash, so this lower-case form is the expected value for hex and base32 inputs alike.
const std::string kHex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";

// Each case runs through ParseMagnetLink with the display name preset to a sentinel, so a failing
// parse can be checked for leaving the link as it was; only successful parses have their hash,
// name, trackers and web seeds compared.
TEST(MagnetLink, ParseTable) {
    struct Case {
        const char* what;
        std::string uri;
        bool ok;
        std::string hash;  // hex; "" for an empty hash
        std::string name;
        std::vector<std::string> trackers;
        std::vector<std::string> seeds;
    };
    // The same hash in base32 (RFC 4648), and with the digit 1 for I.
    const std::string b32 = "YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK";
    // Per the expected values, a 40-character hash with one non-hex digit, or a 32-character one
    // with one character outside base32, still parses but yields an empty hash, while a hash of
    // any other length fails the whole parse; in the tracker case tr.1 counts, tr.x and an empty
    // tr are dropped, and a later empty dn does not overwrite the name.
    std::vector<Case> cases = {
        {"hex", "magnet:?xt=urn:btih:" + kHex, true, kHex, "", {}, {}},
        {"capital prefix, capital hex", "MAGNET:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A", true, kHex,
         "", {}, {}},
        {"XT key is case-sensitive", "magnet:?XT=urn:btih:" + kHex, false, "", "", {}, {}},
        {"base32", "magnet:?xt=urn:btih:" + b32, true, kHex, "", {}, {}},
        {"base32 lower case", "magnet:?xt=urn:btih:yex6dqdlxisuvhoj6um3gnnkpqjwpkek", true, kHex, "", {}, {}},
        {"bad hex gives an empty hash", "magnet:?xt=urn:btih:" + std::string(39, 'a') + "g", true, "", "", {}, {}},
        {"bad base32 gives an empty hash", "magnet:?xt=urn:btih:" + std::string(31, 'A') + "0", true, "", "", {}, {}},
        {"other length is ignored", "magnet:?xt=urn:btih:abcd", false, "", "", {}, {}},
        {"not a magnet", "http://x/?xt=urn:btih:" + kHex, false, "", "", {}, {}},
        {"name, trackers in link order, web seeds",
         "magnet:?dn=My%20File&tr.1=udp%3A%2F%2Fa%3A1&xt=urn:btih:" + kHex +
             "&tr=http%3A%2F%2Fb%2Fann&ws=http://w/x&tr.x=ignored&dn=&tr=&foo=bar&novalue",
         true, kHex, "My File", {"udp://a:1", "http://b/ann"}, {"http://w/x"}},
        {"lone percent and plus stay", "magnet:?xt=urn:btih:" + kHex + "&dn=a%2+b%zz%", true, kHex, "a%2+b%zz%", {},
         {}},
    };
    for (const Case& c : cases) {
        MagnetLink link;
        // A rejected link must not be half filled, so this value is expected to survive every
        // failing parse.
        link.m_strDisplayName = "untouched";
        bool ok = ParseMagnetLink(c.uri, link);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (!ok) {
            EXPECT_EQ(link.m_strDisplayName, "untouched") << c.what;
            continue;
        }
        // The cases with bad digits expect the empty string here, the form the table uses for an
        // empty hash.
        EXPECT_EQ(LowerHex(link.m_strInfoHash), c.hash) << c.what;
        EXPECT_EQ(link.m_strDisplayName, c.name) << c.what;
        EXPECT_EQ(link.m_vecTrackers, c.trackers) << c.what;
        EXPECT_EQ(link.m_vecWebSeeds, c.seeds) << c.what;
    }
}

// MagnetTorrentFileName builds the name from the display name, or from the hex hash when there is
// none; per the cases, slashes, reserved characters and control bytes become underscores, the name
// ".." becomes one underscore, and ".torrent" is appended unless the name already ends in it in
// lower case.
TEST(MagnetLink, TorrentFileNames) {
    struct Case {
        std::string uri;
        std::u16string name;
    };
    std::string base = "magnet:?xt=urn:btih:" + kHex;
    std::vector<Case> cases = {
        {base + "&dn=a%2Fb", u"a_b.torrent"},
        {base, Utf8ToUtf16(kHex) + u".torrent"},
        {base + "&dn=x.torrent", u"x.torrent"},
        {base + "&dn=x.TORRENT", u"x.TORRENT.torrent"},
        {base + "&dn=%2e%2e", u"_.torrent"},
        {base + "&dn=%01a*b%2Bc,d:e<f>g%3Fh%5Ci|j%22", u"_a_b_c_d_e_f_g_h_i_j_.torrent"},
    };
    for (const Case& c : cases) {
        MagnetLink link;
        ASSERT_TRUE(ParseMagnetLink(c.uri, link)) << c.uri;
        EXPECT_EQ(MagnetTorrentFileName(link), c.name) << c.uri;
    }
    // A long name of another script still fits a Linux file name.
    MagnetLink link;
    ASSERT_TRUE(ParseMagnetLink(base, link));
    // Three bytes per repetition make a 900-byte name, far over the 255-byte limit, so the
    // function has to shorten it and still end in ".torrent".
    for (int i = 0; i < 300; ++i) link.m_strDisplayName += "\xe6\x96\x87";
    std::u16string name = MagnetTorrentFileName(link);
    // The limit is checked on the UTF-8 bytes of the path form, not on UTF-16 units.
    EXPECT_LE(Utf16ToUtf8Path(name).size(), 255u);
    EXPECT_EQ(name.substr(name.size() - 8), u".torrent");
}

// The info dictionary as it stands in a .torrent file.
std::string InfoBytes(const std::string& torrent) {
    // The value is a view into the torrent text, so the info dictionary comes back as its exact
    // bytes, not a re-encoding; with no info key the result is empty.
    std::string_view info;
    ForEachBencodeEntry(torrent, [&](std::string_view key, std::string_view value) {
        if (key == "info") info = value;
        return true;
    });
    return std::string(info);
}

// The metadata is cut into 16 KiB pieces as a magnet task receives them; the writer must join
// them, check them against the info hash, add the trackers and report the name it used, and
// libtorrent's tool then reads the result as a second check.
TEST(TorrentFileWriter, WritesWhatTheMetadataHolds) {
    if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent missing";
    TempDir dir;
    RunCommand({"mkdir", "-p", dir.File("content/sub")});
    WriteRandomFile(dir.File("content/a.bin"), 500000, 7);
    // Sparse, so it costs nothing: with small pieces its long "pieces"
    // string makes metadata of several 16 KiB pieces.
    ASSERT_EQ(RunCommand({"truncate", "-s", "40M", dir.File("content/sub/b.bin")}), 0);
    std::string made = dir.File("made.torrent");
    ASSERT_FALSE(MakeTorrentWithLibtorrent(dir.File("content"), made, 16384).empty());
    TorrentMetainfo original;
    ASSERT_TRUE(original.Load(made));
    std::string metadata = InfoBytes(ReadFile(made));
    // More than two 16 KiB pieces, so the writer has to join several pieces and a shorter last
    // one.
    ASSERT_GT(metadata.size(), 16384u * 2);
    std::vector<std::string> pieces;
    // Slices of 16384 bytes, the last one holding the remainder.
    for (size_t at = 0; at < metadata.size(); at += 16384) pieces.push_back(metadata.substr(at, 16384));
    std::vector<std::string> trackers = {"http://127.0.0.1/a", "udp://127.0.0.1:9/b"};

    std::u16string name;
    ASSERT_EQ(WriteTorrentFromMetadata(pieces, original.InfoHash(), trackers, dir.Path(), u"out.torrent", name),
              kMetadataWritten);
    EXPECT_EQ(name, u"out.torrent");
    std::string out = dir.File("out.torrent");
    TorrentMetainfo written;
    ASSERT_TRUE(written.Load(out));
    EXPECT_EQ(written.InfoHash(), original.InfoHash());
    EXPECT_EQ(written.Trackers(), trackers);
    EXPECT_EQ(written.Files().size(), 2u);
    // The info dictionary must come out byte for byte as it went in, which is what keeps the info
    // hash the same.
    EXPECT_EQ(InfoBytes(ReadFile(out)), metadata);
    std::string output;
    ASSERT_EQ(RunTorrentTool({"info", out}, &output), 0) << output;
    EXPECT_NE(output.find(LowerHex(original.InfoHash())), std::string::npos);

    std::vector<std::string> damaged = pieces;
    // One flipped bit in the second piece changes the digest, so the writer must refuse with a
    // hash mismatch and leave no file behind.
    damaged[1][5] ^= 1;
    EXPECT_EQ(WriteTorrentFromMetadata(damaged, original.InfoHash(), trackers, dir.Path(), u"bad.torrent", name),
              kMetadataHashMismatch);
    EXPECT_FALSE(FileExists(dir.File("bad.torrent")));
}

// Each case gets a fresh folder holding the user's file under the wanted name and a symbolic link
// under the first numbered name, pointing outside; a written result must pass over both and land
// under "(2)t.torrent", and a rejected one must create nothing.
TEST(TorrentFileWriter, MetadataTheLinkNamesIsWrittenByteForByteBesideWhatIsThere) {
    TempDir dir;
    // One 20-byte digest, enough for a single piece, since the 10-byte file is under one piece
    // length.
    const std::string pieces = "6:pieces" + std::to_string(20) + ":" + std::string(20, 'h');
    std::vector<std::string> trackers = {"http://127.0.0.1/a"};
    struct Case {
        const char* what;
        std::string metadata;
        MetadataWriteResult result;
    };
    const Case cases[] = {
        {"sorted", "d6:lengthi10e4:name1:f12:piece lengthi16384e" + pieces + "e", kMetadataWritten},
        // The link's hash is of these bytes: a re-encoding would sort the
        // keys and drop the sign, and the file would name another swarm.
        {"unsorted keys and a plus sign", "d" + pieces + "12:piece lengthi+16384e4:name1:f6:lengthi10ee",
         kMetadataWritten},
        // The link names them, so fetching again brings the same bytes.
        {"not bencode", "not bencode", kMetadataInvalidTorrent},
        {"piece length 0", "d6:lengthi10e4:name1:f12:piece lengthi0e" + pieces + "e", kMetadataInvalidTorrent},
        {"no digest", "d6:lengthi10e4:name1:f12:piece lengthi16384e6:pieces0:e", kMetadataInvalidTorrent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        // The user's own file, and a link planted under the next name:
        // neither is written, nor followed.
        WriteFile(folder.File("t.torrent"), "the user's own file");
        WriteFile(dir.File("victim"), "keep");
        ASSERT_EQ(symlink(dir.File("victim").c_str(), folder.File("(1)t.torrent").c_str()), 0);
        std::u16string name;
        // The hash is taken over the case's own bytes, so only the content checks (bencode, piece
        // length, digest) can reject it, never a mismatch.
        ASSERT_EQ(WriteTorrentFromMetadata({c.metadata}, Sha1::Of(c.metadata), trackers, folder.Path(), u"t.torrent",
                                           name),
                  c.result);
        EXPECT_EQ(ReadFile(folder.File("t.torrent")), "the user's own file");
        EXPECT_EQ(ReadFile(dir.File("victim")), "keep");
        if (c.result != kMetadataWritten) {
            EXPECT_FALSE(FileExists(folder.File("(2)t.torrent")));
            continue;
        }
        EXPECT_EQ(name, u"(2)t.torrent");
        TorrentMetainfo written;
        ASSERT_TRUE(written.Load(folder.File("(2)t.torrent")));
        EXPECT_EQ(written.InfoHash(), Sha1::Of(c.metadata));
        EXPECT_EQ(InfoBytes(ReadFile(folder.File("(2)t.torrent"))), c.metadata);
    }
}

}  // namespace
