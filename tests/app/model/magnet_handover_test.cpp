// A magnet link's whole road with the real engine: the task list's URL
// task for the link fetches the metadata from a python3-libtorrent seed
// found through opentracker and completes with the .torrent in the torrent
// folder; the torrent task made from that file, as the window makes it,
// downloads the file to its checksum.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "model/application_option.h"
#include "model/bittorrent_task.h"
#include "model/dht_bootstrap.h"
#include "model/engine_interface.h"
#include "model/file_util.h"
#include "model/tasks_manager.h"
#include "model/text_convert.h"
#include "model/torrent_contents.h"
#include "model_test_support.h"
#include "support/dht_swarm.h"
#include "support/libtorrent_peer.h"
#include "support/net_namespace.h"
#include "support/opentracker.h"
#include "support/temp_dir.h"

namespace pellago {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;
using testing::UrlParameter;

// Checks `done` before each wait, so a condition that already holds returns at once without a
// tick. Otherwise it sleeps 250 ms, ticks every task, and checks again. `done` is asked once more
// after the loop, so the result reflects the last tick even when the deadline has passed.
bool TickUntil(TasksManager& manager, const std::function<bool()>& done, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !done()) {
        std::this_thread::sleep_for(250ms);
        manager.TickAll();
    }
    return done();
}

// The window's road from a completed magnet task: the torrent task made from
// its .torrent downloads `name` into `dl`, which must match `original`.
void DownloadTheWrittenTorrent(TasksManager& manager, CUrlTask* magnet, const std::filesystem::path& dl,
                               const std::string& name, const std::string& original) {
    namespace test = pellago::test;
    // The completed magnet task's full path is the .torrent it wrote. It is loaded with the real
    // engine and turned into the same creation parameters the window fills in, selecting every
    // listed file along with its size.
    const std::u16string torrentPath = magnet->GetFullPath();
    TorrentContents contents(DefaultEngine(), torrentPath);
    ASSERT_TRUE(contents.IsLoaded());
    BTTaskCreateParameter parameter;
    parameter.m_strSource = torrentPath;
    parameter.m_strSaveFolder = PathToUtf16(dl);
    parameter.m_strName = contents.ProposedName();
    parameter.m_setSelectedFiles = contents.ListedIndexes();
    parameter.m_deqFileSizes = contents.FileSizes();
    CBittorrentTask* torrent = manager.AddBittorrentTask(parameter, contents.TakeHandle());
    torrent->Start(0);
    // On timeout, the failure message carries the torrent task's state and error code.
    ASSERT_TRUE(TickUntil(manager, [&] { return torrent->IsCompleted(); }, 240s))
        << "state " << torrent->GetState() << " error " << torrent->GetErrorCode();
    std::filesystem::path file;
    // Searches the whole tree under `dl`, so the check does not depend on which subfolder holds
    // the payload. If several entries share `name`, the last one visited is compared.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dl))
        if (entry.path().filename() == name) file = entry.path();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(test::Sha256OfFile(file.string()), test::Sha256OfFile(original));
}

TEST(MagnetHandover, LinkBecomesATorrentThatDownloads) {
    namespace test = pellago::test;
    if (!test::HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
    test::TempDir src;
    // The payload is 3 MiB plus 5 bytes, 3145733 bytes in all. With 16384-byte pieces that gives
    // 192 full pieces and a final piece of 5 bytes.
    test::WriteRandomFile(src.File("m.bin"), 3 * 1024 * 1024 + 5, 17);
    // This first torrent has no tracker and only yields the info hash, which the tracker must be
    // given when it starts. The 40 characters are the hex form of a 20-byte SHA-1.
    std::string hash = test::MakeTorrentWithLibtorrent(src.File("m.bin"), src.File("probe.torrent"), 16384);
    ASSERT_EQ(hash.size(), 40u);
    test::OpenTracker tracker({hash});
    if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
    // The real torrent names the tracker, and it must give the same hash, because announce URLs
    // lie outside the hashed info dictionary.
    ASSERT_EQ(test::MakeTorrentWithLibtorrent(src.File("m.bin"), src.File("m.torrent"), 16384,
                                              {"--tracker", tracker.HttpUrl()}),
              hash);
    test::LibtorrentPeer seed(test::LibtorrentPeer::kSeed, src.File("m.torrent"), src.Path());
    ASSERT_TRUE(seed.WaitReady()) << seed.Log();

    TempFolder temp;
    AppFolders folders(temp.Path() / "bin" / "pellago", temp.Path() / "config", temp.Path() / "dl");
    folders.CreateFolders();
    TasksManager manager(folders);
    manager.Initialize();

    // The link carries the hash, a display name and the tracker. Saving into the torrent folder
    // puts the written .torrent where the window looks for it.
    UrlTaskCreateParameter link = UrlParameter(Utf8ToUtf16("magnet:?xt=urn:btih:" + hash + "&dn=m.bin&tr=" +
                                                           tracker.HttpUrl()));
    link.m_strSaveFolder = PathToUtf16(folders.TorrentFolder());
    CUrlTask* magnet = manager.AddUrlTask(link);
    magnet->Start(0);
    // Waiting also ends on the error state, so a failure does not use up all 180 seconds. The next
    // assertion then reports which of the two happened.
    ASSERT_TRUE(TickUntil(manager, [&] { return magnet->IsCompleted() || magnet->GetState() == kTaskError; }, 180s));
    ASSERT_TRUE(magnet->IsCompleted()) << "state " << magnet->GetState() << " error " << magnet->GetErrorCode();
    const std::u16string torrentPath = magnet->GetFullPath();
    EXPECT_EQ(Utf16ToPath(torrentPath), folders.TorrentFolder() / "m.bin.torrent");
    TorrentContents contents(DefaultEngine(), torrentPath);
    ASSERT_TRUE(contents.IsLoaded());
    ASSERT_EQ(contents.Files().size(), 1u);
    EXPECT_EQ(contents.TotalSize(), 3 * 1024 * 1024 + 5);
    DownloadTheWrittenTorrent(manager, magnet, temp.Path() / "dl", "m.bin", src.File("m.bin"));
    // Tasks are stopped before the manager shuts down.
    manager.StopAll();
    manager.Shutdown();
}

// A link with no tracker: the DHT, started from the options as the window
// starts it, finds the seeder; at exit its table is written for the next start.
TEST(MagnetHandover, ATrackerlessLinkFindsItsPeersThroughTheDht) {
    namespace test = pellago::test;
    std::string why;
    if (!test::EnterLoopbackNamespace(&why)) GTEST_SKIP() << why;
    if (!test::HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
    test::DhtSwarm swarm({.m_nNodes = 8, .m_nSeedBytes = 2 * 1024 * 1024 + 3});
    ASSERT_TRUE(swarm.WaitReady()) << swarm.Log();

    TempFolder temp;
    AppFolders folders(temp.Path() / "bin" / "pellago", temp.Path() / "config", temp.Path() / "dl");
    folders.CreateFolders();
    TasksManager manager(folders);
    manager.Initialize();
    ApplicationOption option;
    // The DHT is started through DhtBootstrap's timer, as the window does, with the swarm's first
    // node as the only bootstrap node.
    option.m_nDhtPort = 0;  // any free port
    option.m_strDhtNodes = swarm.Nodes().front();
    DhtBootstrap bootstrap(folders.DhtBootstrapFile());
    bootstrap.OnTimer(DefaultEngine(), option, manager.FileWriter());
    ASSERT_EQ(DefaultEngine().DhtIsRunning(), 1);

    UrlTaskCreateParameter link = UrlParameter(Utf8ToUtf16(swarm.Magnet()));
    link.m_strSaveFolder = PathToUtf16(folders.TorrentFolder());
    CUrlTask* magnet = manager.AddUrlTask(link);
    magnet->Start(0);
    ASSERT_TRUE(TickUntil(manager, [&] { return magnet->IsCompleted() || magnet->GetState() == kTaskError; }, 180s))
        << swarm.Log();
    ASSERT_TRUE(magnet->IsCompleted()) << "state " << magnet->GetState() << " error " << magnet->GetErrorCode();
    const std::string name = std::filesystem::path(swarm.PayloadPath()).filename().string();
    DownloadTheWrittenTorrent(manager, magnet, temp.Path() / "dl", name, swarm.PayloadPath());
    manager.StopAll();
    // The routing table is saved after the tasks stop and before shutdown. A bencoded dictionary
    // begins with 'd', which is what the final check looks for.
    bootstrap.SaveAtExit(DefaultEngine(), manager.FileWriter());
    manager.Shutdown();
    std::optional<std::string> table = ReadWholeFile(folders.DhtBootstrapFile());
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->substr(0, 1), "d");
}

}  // namespace
}  // namespace pellago
