// pellago-cli and the DHT, end to end: a DHT of libtorrent sessions on
// loopback, inside a network namespace of the test's own, with a seeder
// that announced its torrent to the DHT and to nobody else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/dht_swarm.h"
#include "support/libtorrent_peer.h"
#include "support/net_namespace.h"
#include "support/temp_dir.h"

using namespace pellago::test;

namespace {

// A trackerless magnet link downloads through the entry point given; the
// routing table is kept, and the next run finds the seeder with the entry
// point gone and no router reachable.
TEST(DhtCliTest, ATrackerlessMagnetDownloadsAndTheNextRunNeedsNoEntryPoint) {
    std::string why;
    if (!EnterLoopbackNamespace(&why)) GTEST_SKIP() << why;
    if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
    TempDir dir;
    // The table goes to the cache folder: the test's, not the user's.
    ASSERT_EQ(setenv("XDG_CACHE_HOME", dir.File("cache").c_str(), 1), 0);
    DhtSwarm swarm({.m_nNodes = 8, .m_nSeedBytes = 2 * 1024 * 1024 + 17});
    ASSERT_TRUE(swarm.WaitReady()) << swarm.Log();
    const std::string name = std::filesystem::path(swarm.PayloadPath()).filename().string();

    std::string output;
    int status = RunCommand({"timeout", "300", PELLAGO_CLI_PATH, "--enable-dht=true", "--dht-entry-point",
                             swarm.Nodes().front(), "-d", dir.File("first"), swarm.Magnet()},
                            &output);
    ASSERT_EQ(status, 0) << output << "\n" << swarm.Log();
    EXPECT_EQ(ReadFile(dir.File("first/" + name)), ReadFile(swarm.PayloadPath()));
    const std::string table = dir.File("cache/pellago/dht.dat");
    ASSERT_TRUE(std::filesystem::exists(table)) << output;
    EXPECT_EQ(ReadFile(table).front(), 'd');

    ASSERT_TRUE(swarm.StopNode(0));
    status = RunCommand({"timeout", "300", PELLAGO_CLI_PATH, "-d", dir.File("second"), swarm.Magnet()}, &output);
    ASSERT_EQ(status, 0) << output << "\n" << swarm.Log();
    EXPECT_EQ(ReadFile(dir.File("second/" + name)), ReadFile(swarm.PayloadPath()));
}

}  // namespace
