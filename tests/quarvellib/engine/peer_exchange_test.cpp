// Peer exchange with real peers: a torrent task that hears of a peer only
// from another peer's ut_pex message connects to it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "quarvel.h"
#include "support/libtorrent_peer.h"
#include "support/opentracker.h"
#include "support/temp_dir.h"
#include "text/text.h"

using namespace pellago::test;

namespace {

std::string PeersJson(QuarvelTask task) {
    std::string json(65536, '\0');
    json.resize(static_cast<size_t>(TaskGetPeersJson(task, json.data(), static_cast<int32_t>(json.size()))));
    return json;
}

TEST(PeerExchange, APeerNamedOnlyByAnotherIsConnectedTo) {
    if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
    TempDir dir;
    std::filesystem::create_directories(dir.File("src"));
    WriteRandomFile(dir.File("src/pex.bin"), 4 * 1024 * 1024, 31);
    // One torrent, two files: the seed's names no tracker, so nothing but
    // the leech can tell of it.
    std::string hash = MakeTorrentWithLibtorrent(dir.File("src/pex.bin"), dir.File("hidden.torrent"), 65536);
    ASSERT_EQ(hash.size(), 40u);
    OpenTracker tracker({hash});
    if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
    ASSERT_EQ(MakeTorrentWithLibtorrent(dir.File("src/pex.bin"), dir.File("tracked.torrent"), 65536,
                                        {"--tracker", tracker.HttpUrl()}),
              hash);
    // The seed uploads slowly (4 MiB take the leech over four minutes), so
    // the leech is still a leech, and still connected to it, when it sends
    // its first peer list: libtorrent does that about a minute after the
    // extension handshake.
    LibtorrentPeer seed(LibtorrentPeer::kSeed, dir.File("hidden.torrent"), dir.File("src"), {}, 16 * 1024);
    ASSERT_TRUE(seed.WaitReady()) << seed.Log();
    LibtorrentPeer leech(LibtorrentPeer::kLeech, dir.File("tracked.torrent"), dir.File("leech"), {seed.Port()});
    ASSERT_TRUE(leech.WaitReady()) << leech.Log();

    ASSERT_EQ(EngineInitialize(), 0);
    ASSERT_NE(PeerListenerStart(0), 0);
    std::u16string torrent = quarvel::Utf8ToUtf16(dir.File("tracked.torrent"));
    QuarvelTask task = TaskCreateFromTorrent(torrent.data(), static_cast<int32_t>(torrent.size()));
    std::u16string save = quarvel::Utf8ToUtf16(dir.File("ours"));
    TaskSetSaveDirectory(task, save.data(), static_cast<int32_t>(save.size()));
    TaskStart(task);
    // The tracker names the leech alone; the leech names the seed.
    std::string seedAddress = "\"127.0.0.1:" + std::to_string(seed.Port()) + "\"";
    std::string json;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while ((json = PeersJson(task)).find(seedAddress) == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(json.find(seedAddress), std::string::npos) << json << "\n" << leech.Log();
    TaskStop(task);
    TaskWaitIdle(&task, 1, 60000);
    TaskDelete(task);
    EngineShutdown();
}

}  // namespace
