// A torrent over uTP across a real link with a round trip of 50 ms, a rate
// cap of 20 Mbit/s and a drop-tail queue, with and without random loss: two
// network namespaces joined by the link emulator. On one side a
// python3-libtorrent seeder that speaks uTP only (TCP off both ways, no DHT,
// LSD, UPnP or NAT-PMP) behind an opentracker; on the other pellago-cli with
// --bt-transport=utp, which finds the seeder through the tracker.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/link_emulator.h"
#include "support/opentracker.h"
#include "support/temp_dir.h"

namespace pellago::test {
namespace {

constexpr int64_t kPayloadBytes = 4 << 20;
constexpr int64_t kPiece = 256 << 10;
constexpr const char* kSeedPort = "6881";

std::string ToolPath() { return std::string(PELLAGO_SOURCE_DIR) + "/tests/support/torrent_tool.py"; }

// Waits for another process to write `text` into its log.
bool WaitForText(Process& process, const std::string& log, const std::string& text, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (ReadFile(log).find(text) != std::string::npos) return true;
        if (!process.Running()) return ReadFile(log).find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The exit status, or -2 when the process still runs at the deadline.
int WaitForExit(Process& process, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (process.Running()) {
        if (std::chrono::steady_clock::now() >= end) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return process.Wait();
}

struct LinkCase {
    const char* m_szName;
    double m_dLossPercent;  // each direction
};

class UtpLinkTest : public testing::TestWithParam<LinkCase> {};

TEST_P(UtpLinkTest, TorrentCrossesOverUtpOnlyIntact) {
    std::string why;
    if (!LinkEmulator::Available(&why)) GTEST_SKIP() << why;
    if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
    if (!HaveProgram("opentracker")) GTEST_SKIP() << "opentracker is missing";

    TempDir dir;
    std::filesystem::create_directories(dir.File("seed"));
    std::filesystem::create_directories(dir.File("out"));
    std::string payload = dir.File("seed/payload.bin");
    WriteRandomFile(payload, kPayloadBytes, 29);
    // The tracker must know the info hash before it starts, and the torrent
    // names the tracker: the announce list is outside the info dictionary,
    // so both torrents have the same hash.
    std::string hash = MakeTorrentWithLibtorrent(payload, dir.File("bare.torrent"), kPiece);
    ASSERT_EQ(hash.size(), 40u);

    LinkEmulator::Options options;
    options.m_dLossPercent = GetParam().m_dLossPercent;
    LinkEmulator link(options);
    ASSERT_TRUE(link.WaitReady()) << link.Log();
    const std::string& seedAddress = link.Address(LinkEmulator::kA);

    OpenTracker tracker({hash}, link.Namespace(LinkEmulator::kA), seedAddress);
    ASSERT_TRUE(tracker.Ok());
    std::string torrent = dir.File("link.torrent");
    ASSERT_EQ(MakeTorrentWithLibtorrent(payload, torrent, kPiece, {"--tracker", tracker.HttpUrl()}), hash);

    std::string seedLog = dir.File("seed.log");
    Process seeder(link.Command(LinkEmulator::kA, {"env", "LT_TRANSPORT=utp", kSystemPython, ToolPath(), "seed", torrent,
                                                   dir.File("seed"), seedAddress + ":" + kSeedPort}),
                   seedLog);
    ASSERT_TRUE(WaitForText(seeder, seedLog, "READY\n", 120000)) << ReadFile(seedLog);

    std::string leechLog = dir.File("leech.log");
    Process leecher(link.Command(LinkEmulator::kB, {PELLAGO_CLI_PATH, "--enable-dht=false", "--bt-transport=utp",
                                                    "-q", "-d", dir.File("out"), "--listen-port=6882", torrent}),
                    leechLog);
    // 4 MiB take 2 s at the link's rate; the deadline is for a loaded,
    // sanitised run.
    int status = WaitForExit(leecher, 480000);
    std::string seen = ReadFile(seedLog);
    ASSERT_EQ(status, 0) << "pellago-cli:\n" << ReadFile(leechLog) << "\nseeder:\n" << seen << "\nlink:\n" << link.Log();
    EXPECT_EQ(Sha256OfFile(dir.File("out/payload.bin")), Sha256OfFile(payload));
    // The seeder takes no TCP: it met the leecher over uTP, from across the link.
    EXPECT_NE(seen.find("PEER " + link.Address(LinkEmulator::kB) + ":6882 utp\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(" tcp\n"), std::string::npos) << seen;

    seeder.Stop();
    ASSERT_TRUE(link.Stop()) << link.Log();
    const LinkEmulator::Counters& down = link.Sent(LinkEmulator::kA);
    const LinkEmulator::Counters& up = link.Sent(LinkEmulator::kB);
    // Every byte went through the emulated link: at least one frame per
    // 1500 bytes of payload.
    EXPECT_GE(down.m_nForwarded, kPayloadBytes / 1500);
    if (GetParam().m_dLossPercent > 0) {
        EXPECT_GT(down.m_nLost, 0);
        EXPECT_GT(up.m_nLost, 0);
    } else {
        EXPECT_EQ(down.m_nLost + up.m_nLost, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, UtpLinkTest,
                         testing::Values(LinkCase{"Clean", 0}, LinkCase{"OnePercentLoss", 1.0}),
                         [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.m_szName); });

}  // namespace
}  // namespace pellago::test
