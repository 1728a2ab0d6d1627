// pellago-cli and python3-libtorrent peers over uTP: downloading from a seed
// that speaks only uTP, seeding to a leecher that speaks only uTP and dials
// us, and the default transport falling back to TCP for a peer without uTP.
// Which transport carried the data is what libtorrent itself reports.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/opentracker.h"
#include "support/temp_dir.h"

using namespace pellago::test;

namespace {

constexpr int64_t kPiece = 64 * 1024;

class UtpCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
        // Not a whole number of pieces, so the last piece is short.
        WriteRandomFile(m_src.File("data.bin"), 6 * 1024 * 1024 + 4321, 31);
    }
    std::string Make(const std::vector<std::string>& trackers) {
        std::vector<std::string> extra;
        for (const auto& url : trackers) extra.insert(extra.end(), {"--tracker", url});
        std::string torrent = m_work.File("t" + std::to_string(++m_nTorrents) + ".torrent");
        m_strHash = MakeTorrentWithLibtorrent(m_src.File("data.bin"), torrent, kPiece, extra);
        return torrent;
    }
    std::string SeedCopy() {
        std::string dir = m_work.File("seed" + std::to_string(++m_nSeeds));
        std::filesystem::create_directories(dir);
        std::filesystem::copy(m_src.File("data.bin"), dir + "/data.bin");
        return dir;
    }

    TempDir m_src;
    TempDir m_work;
    std::string m_strHash;
    int m_nTorrents = 0;
    int m_nSeeds = 0;
};

// The seed speaks what the case says; we download with the transport the
// case gives, and libtorrent names the transport our connection used.
TEST_F(UtpCliTest, DownloadsOverTheTransportBothSidesSpeak) {
    struct Case {
        const char* what;
        const char* seedSpeaks;
        std::vector<std::string> ourFlags;
        const char* carriedBy;
    };
    std::vector<Case> cases = {
        {"uTP only on both sides", "utp", {"--bt-transport=utp"}, "utp"},
        {"our default with a peer that speaks both", "both", {}, "utp"},
        {"our default with a TCP-only peer: uTP goes unanswered, TCP follows", "tcp", {}, "tcp"},
        {"TCP only on our side", "both", {"--bt-transport=tcp"}, "tcp"},
    };
    Make({});
    OpenTracker tracker({m_strHash});
    if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
    std::string torrent = Make({tracker.HttpUrl()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibtorrentPeer seed(LibtorrentPeer::kSeed, torrent, SeedCopy(), {}, 0, c.seedSpeaks);
        ASSERT_TRUE(seed.WaitReady()) << seed.Log();
        TempDir out;
        uint16_t port = FreePort();
        std::vector<std::string> args = {"-q", "-d", out.Path(), "--listen-port=" + std::to_string(port)};
        args.insert(args.end(), c.ourFlags.begin(), c.ourFlags.end());
        args.push_back(torrent);
        CliResult result = RunCli(args);
        ASSERT_EQ(result.status, 0) << result.output << seed.Log();
        EXPECT_EQ(Sha256OfFile(out.File("data.bin")), Sha256OfFile(m_src.File("data.bin")));
        std::string log = seed.Log();
        // We dial from our listen port over uTP (one UDP socket for all),
        // from some other port over TCP.
        std::string expected = std::string(" ") + c.carriedBy + "\n";
        EXPECT_NE(log.find(expected), std::string::npos) << log;
        if (std::string(c.carriedBy) == "utp")
            EXPECT_NE(log.find("PEER 127.0.0.1:" + std::to_string(port) + " utp"), std::string::npos) << log;
        else
            EXPECT_EQ(log.find(" utp\n"), std::string::npos) << log;
    }
}

// We seed; a leecher that speaks only uTP dials our listen port and gets
// the whole file from us alone.
TEST_F(UtpCliTest, SeedsToALeecherThatDialsUsOverUtp) {
    std::string torrent = Make({});
    uint16_t port = FreePort();
    Process cli({PELLAGO_CLI_PATH, "--enable-dht=false", "-q", "-d", SeedCopy(), "--seed-time=60",
                 "--bt-transport=utp", "--listen-port=" + std::to_string(port), torrent},
                m_work.File("cli.log"));
    // Listening means the whole file was checked: TCP and UDP are bound together.
    ASSERT_TRUE(WaitForPort(port, 120000)) << ReadFile(m_work.File("cli.log"));
    TempDir leech;
    LibtorrentPeer leecher(LibtorrentPeer::kLeech, torrent, leech.Path(), {port}, 0, "utp");
    ASSERT_TRUE(leecher.WaitDone(300000)) << leecher.Log() << ReadFile(m_work.File("cli.log"));
    EXPECT_EQ(Sha256OfFile(leech.File("data.bin")), Sha256OfFile(m_src.File("data.bin")));
    EXPECT_NE(leecher.Log().find("PEER 127.0.0.1:" + std::to_string(port) + " utp"), std::string::npos)
        << leecher.Log();
    cli.Kill(SIGTERM);
    EXPECT_EQ(cli.Wait(), 128 + SIGTERM);
}

}  // namespace
