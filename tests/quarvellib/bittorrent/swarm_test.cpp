// Download connections against a real peer: a python3-libtorrent session on
// loopback, wired to directly (trackers come with the task).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "bittorrent/peer_message.h"
#include "core/error_codes.h"
#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "swarm_harness.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

// The escaped bytes put non-ASCII text into every path the tests write and compare.
const std::string kName = "S\xc3\xa4tze und Lieder";  // the torrent's folder
// One empty file and one file two directories deep, with the same kind of escaped name;
// ExpectSameFiles compares each entry.
const std::vector<std::string> kFiles = {"a.bin", "empty", "sub/deeper/\xe6\x96\x87.dat", "sub/z.txt"};

class SwarmTest : public ::testing::Test {
protected:
    // None of the sizes is a multiple of the 256 KiB piece. a.bin ends 12345 bytes into piece 20
    // (20 × 262144 = 5242880), so that piece spans a.bin, empty and the .dat file. The total of
    // 12595272 bytes makes 49 pieces, the last one 12360 bytes long.
    void SetUp() override {
        if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent missing";
        std::string root = m_source.File(kName);
        RunCommand({"mkdir", "-p", root + "/sub/deeper"});
        WriteRandomFile(root + "/a.bin", 5 * 1024 * 1024 + 12345, 21);
        WriteFile(root + "/empty", "");
        WriteRandomFile(root + "/sub/deeper/\xe6\x96\x87.dat", 7 * 1024 * 1024 + 1, 22);
        WriteFile(root + "/sub/z.txt", "the last file\n");
        m_strTorrent = m_work.File("t.torrent");
        // The test stops here unless the torrent is made with the 256 KiB piece size.
        ASSERT_FALSE(MakeTorrentWithLibtorrent(root, m_strTorrent, 256 * 1024).empty());
    }
    // Hashes each of our files with SHA-256 against the seed's copy; streaming the file name
    // labels any mismatch.
    void ExpectSameFiles(const std::string& root) {
        for (const std::string& file : kFiles)
            EXPECT_EQ(Sha256OfFile(root + "/" + file), Sha256OfFile(m_source.File(kName + "/" + file))) << file;
    }

    TempDir m_source;  // the seed's save folder
    // Holds the torrent file and our own save folder.
    TempDir m_work;
    std::string m_strTorrent;
};

TEST_F(SwarmTest, DownloadsFromLibtorrentAndServesItBack) {
    LibtorrentPeer seed(LibtorrentPeer::kSeed, m_strTorrent, m_source.Path());
    ASSERT_TRUE(seed.WaitReady()) << seed.Log();
    SwarmHarness harness;
    std::string base = m_work.File("ours/" + kName);
    // The save path is the parent folder; the torrent's folder name is added below it, which gives
    // base.
    ASSERT_EQ(harness.Start(m_strTorrent, m_work.File("ours")), 0);
    size_t index = harness.Connect(seed.Port());
    ASSERT_TRUE(harness.WaitComplete()) << seed.Log();
    ExpectSameFiles(base);
    // Every byte of the torrent was verified, not just written.
    EXPECT_EQ(harness.OnEngine([&] { return harness.m_pCore->VerifiedBytes(); }), harness.m_info.TotalLength());
    EXPECT_TRUE(harness.m_failedPieces.empty());
    // libtorrent hangs up on a peer that has become a seed as well.
    EXPECT_TRUE(harness.ErrorOf(index) == 0 || harness.ErrorOf(index) == kErrorConnectionClosed);
    // The pipeline grew with the rate.
    EXPECT_GT(harness.OnEngine([&] { return harness.m_connections[index]->RequestTarget(); }), 4);
    // Once we have everything, we drop interest in the seed.
    EXPECT_FALSE(harness.OnEngine([&] { return harness.m_connections[index]->AmInterested(); }))
        << "nothing left to want from the seed";

    // Now we seed it to a libtorrent leecher.
    TempDir leech;
    // The leecher starts from an empty folder.
    LibtorrentPeer leecher(LibtorrentPeer::kLeech, m_strTorrent, leech.Path());
    ASSERT_TRUE(leecher.WaitReady()) << leecher.Log();
    // seedMode is set for the connection we upload on.
    size_t upload = harness.Connect(leecher.Port(), true);
    ASSERT_TRUE(leecher.WaitDone(300000)) << leecher.Log() << harness.ErrorOf(upload) << " state "
                                          << harness.OnEngine([&] { return harness.m_connections[upload]->State(); });
    ExpectSameFiles(leech.File(kName));
    // At least one full copy's worth of payload went out on this connection.
    EXPECT_GE(harness.OnEngine([&] { return harness.m_connections[upload]->GetUploaded(); }),
              harness.m_info.TotalLength());
    EXPECT_EQ(harness.OnEngine([&] { return harness.m_nCoreError; }), 0);
}

TEST_F(SwarmTest, BadDataSenderIsDroppedAndThePieceComesFromAnother) {
    SwarmHarness harness;
    std::string base = m_work.File("ours/" + kName);
    ASSERT_EQ(harness.Start(m_strTorrent, m_work.File("ours")), 0);
    int64_t pieces = harness.m_info.PieceCount();
    // Atomic because the server thread increments it while the test thread reads it.
    std::atomic<int> served{0};
    // Has everything, unchokes at once, and answers every request with junk.
    ScriptedServer liar(
        [&](ScriptedServer::Connection& c) {
            // The liar sends its handshake, then a full bitfield and an unchoke in one write, then
            // reads our 68-byte handshake.
            c.Send(EncodeHandshake(harness.m_info.InfoHash(), "-XX0001-liarliarliar", false, false));
            Bitfield all(pieces);
            all.SetAll();
            std::string hello;
            AppendBitfield(hello, all);
            AppendSimple(hello, kMsgUnchoke);
            c.Send(hello);
            if (c.Receive(68).size() != 68) return;
            for (;;) {
                std::string length = c.Receive(4);
                if (length.size() != 4) return;
                uint32_t n = ReadUint32(length, 0);
                // A zero length is a keep-alive with no body; it is skipped by the check below.
                std::string body = n ? c.Receive(n) : "";
                if (body.size() != n) return;
                // Only 13-byte REQUEST bodies are answered: id, index, begin and length.
                // Everything else is read and dropped.
                if (n != 13 || body[0] != kMsgRequest) continue;
                std::string answer;
                AppendPieceHeader(answer, ReadUint32(body, 1), ReadUint32(body, 5), ReadUint32(body, 9));
                // The block has the requested length but is filled with 'J', so its piece fails
                // the hash check.
                answer += std::string(ReadUint32(body, 9), 'J');
                if (!c.Send(answer)) return;
                ++served;
            }
        },
        true);
    // One attempt with a 50 ms retry delay, so a retry would show as a second server connection.
    size_t bad = harness.Connect(liar.Port(), false, 1, 50);
    ASSERT_TRUE(harness.WaitClosed(bad));
    EXPECT_EQ(harness.ErrorOf(bad), kErrorBtInvalidMessage);
    // CloseForGood from OnBadSenders marks the peer unusable.
    EXPECT_FALSE(harness.OnEngine([&] { return harness.m_peers[bad]->m_bUsable; }));
    EXPECT_EQ(liar.Connections(), 1) << "a sender of bad data is not tried again";
    // Read on the engine thread, where OnPieceFailed appends.
    EXPECT_FALSE(harness.OnEngine([&] { return harness.m_failedPieces.empty(); }));
    EXPECT_GT(served.load(), 0);

    LibtorrentPeer seed(LibtorrentPeer::kSeed, m_strTorrent, m_source.Path());
    ASSERT_TRUE(seed.WaitReady()) << seed.Log();
    // The pieces the liar spoiled must now come from the real seed.
    size_t good = harness.Connect(seed.Port());
    ASSERT_TRUE(harness.WaitComplete()) << seed.Log();
    ExpectSameFiles(base);
    EXPECT_TRUE(harness.ErrorOf(good) == 0 || harness.ErrorOf(good) == kErrorConnectionClosed);
    EXPECT_EQ(harness.OnEngine([&] { return harness.m_nCoreError; }), 0);
}

}  // namespace
