// pellago-cli behind a real home router: miniupnpd in a network namespace,
// the program on a host of its LAN (support/upnp_router.h). The router is
// asked to forward the listen port while the torrent seeds, another host's
// mapping is left alone, the mapping goes at exit; without an answering
// router the listen port still takes peers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/temp_dir.h"
#include "support/upnp_router.h"

using namespace pellago::test;

namespace {

constexpr size_t kFileSize = 1024 * 1024 + 77;

class UpnpCliTest : public ::testing::Test {
protected:
    // A complete copy in the download folder: the run checks it and seeds.
    void SetUp() override {
        if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing (to make the torrent)";
        WriteRandomFile(m_src.File("seeded.bin"), kFileSize, 53);
        m_strHash = MakeTorrentWithLibtorrent(m_src.File("seeded.bin"), m_work.File("seeded.torrent"), 65536);
        ASSERT_EQ(m_strHash.size(), 40u);
        std::filesystem::copy_file(m_src.File("seeded.bin"), m_out.File("seeded.bin"));
    }

    Process StartCli(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {PELLAGO_CLI_PATH, "--enable-dht=false", "-d", m_out.Path()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(m_work.File("seeded.torrent"));
        return Process(m_router.InHost(argv), m_work.File("cli.log"));
    }

    std::string CliLog() { return ReadFile(m_work.File("cli.log")); }

    // Until the log holds `text`; false if the program ended first or it
    // took past a deadline made for the slowest build.
    bool WaitForLog(Process& cli, const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (CliLog().find(text) == std::string::npos) {
            if (!cli.Running() || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    UpnpRouter m_router;
    TempDir m_src, m_work, m_out;
    std::string m_strHash;
};

std::vector<UpnpRouter::Mapping> OfHost(const std::vector<UpnpRouter::Mapping>& all) {
    std::vector<UpnpRouter::Mapping> found;
    for (const auto& mapping : all)
        if (mapping.m_strClient == UpnpRouter::kHostAddress) found.push_back(mapping);
    return found;
}

TEST_F(UpnpCliTest, SeedingForwardsTheNextFreePortAndRemovesItAtExit) {
    std::string why;
    if (!m_router.Start(true, &why)) GTEST_SKIP() << why;
    const uint16_t port = 31000;
    // The other host holds our listen port's UDP side.
    ASSERT_TRUE(m_router.AddFromOther(port, port, "UDP"));
    Process cli = StartCli({"--seed-time=60", "--listen-port=" + std::to_string(port)});
    const std::string mapped = std::to_string(port + 1);
    ASSERT_TRUE(WaitForLog(cli, "The router forwards port " + mapped + " (TCP and UDP) to listen port " +
                                    std::to_string(port)))
        << CliLog();
    ASSERT_TRUE(WaitForLog(cli, "port " + std::to_string(port) + "  upnp " + mapped)) << CliLog();
    // What the next test looks for when nothing must be sent.
    EXPECT_NE(m_router.Log().find(std::string("SSDP M-SEARCH from ") + UpnpRouter::kHostAddress), std::string::npos)
        << m_router.Log();
    auto ours = OfHost(m_router.List());
    ASSERT_EQ(ours.size(), 2u);
    for (const auto& mapping : ours) {
        EXPECT_EQ(mapping.m_nExternal, port + 1) << mapping.m_strProtocol;
        EXPECT_EQ(mapping.m_nInternal, port);
    }

    cli.Kill(SIGTERM);
    EXPECT_EQ(cli.Wait(), 143) << CliLog();
    std::vector<UpnpRouter::Mapping> after = m_router.List();
    EXPECT_TRUE(OfHost(after).empty()) << "removed at exit";
    ASSERT_EQ(after.size(), 1u) << "the other host's mapping stays";
    EXPECT_EQ(after[0].m_strClient, UpnpRouter::kOtherAddress);
    EXPECT_EQ(after[0].m_nExternal, port);
}

// A run that ends at completion asks no router anything: not even the
// search is sent.
TEST_F(UpnpCliTest, ADownloadThatDoesNotSeedSendsNothingToTheRouter) {
    std::string why;
    if (!m_router.Start(true, &why)) GTEST_SKIP() << why;
    Process cli = StartCli({});
    EXPECT_EQ(cli.Wait(), 0) << CliLog();
    EXPECT_EQ(m_router.Log().find(UpnpRouter::kHostAddress), std::string::npos) << m_router.Log();
    EXPECT_TRUE(m_router.List().empty());
}

TEST_F(UpnpCliTest, ARouterThatAnswersNothingLeavesTheListenPortWorking) {
    std::string why;
    if (!m_router.Start(false, &why)) GTEST_SKIP() << why;
    const uint16_t port = 32000;
    Process cli = StartCli({"--seed-time=60", "--listen-port=" + std::to_string(port)});
    ASSERT_TRUE(WaitForLog(cli, "port " + std::to_string(port) + "  upnp: no router")) << CliLog();
    // A peer on the other host is answered: its handshake comes back.
    const std::string peer =
        "import socket, sys\n"
        "s = socket.create_connection(('" + std::string(UpnpRouter::kHostAddress) + "', " + std::to_string(port) +
        "), timeout=60)\n"
        "s.sendall(b'\\x13BitTorrent protocol' + bytes(8) + bytes.fromhex('" + m_strHash + "') + b'-XX0000-' + bytes(12))\n"
        "got = b''\n"
        "while len(got) < 48:\n"
        "    chunk = s.recv(68)\n"
        "    if not chunk: break\n"
        "    got += chunk\n"
        "print(got[28:48].hex())\n";
    std::string answer;
    EXPECT_EQ(RunCommand(m_router.InOther({"timeout", "120", "/usr/bin/python3", "-c", peer}), &answer), 0) << answer;
    EXPECT_EQ(answer, m_strHash + "\n") << CliLog();
    EXPECT_TRUE(cli.Running()) << CliLog();
    cli.Kill(SIGTERM);
    EXPECT_EQ(cli.Wait(), 143) << CliLog();
}

}  // namespace
