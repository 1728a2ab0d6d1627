// A torrent task's own limits, through the flat interface: its download
// from a python3-libtorrent seed (found through opentracker) or from an
// nginx web seed, and its upload to a libtorrent leech that connects to
// it. Only lower bounds of the time are checked: a slower machine only
// takes longer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quarvel.h"
#include "support/libtorrent_peer.h"
#include "support/nginx_server.h"
#include "support/opentracker.h"
#include "support/temp_dir.h"
#include "text/text.h"

using namespace pellago::test;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kPiece = 64 * 1024;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kSize = 4 * kMiB + 777;

std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Waits on the task's state changes until it is in `wanted` or failed; a
// generous bound, however slow the machine.
int32_t WaitFor(QuarvelTask task, int32_t wanted) {
    auto end = std::chrono::steady_clock::now() + 300s;
    int32_t state = TaskGetState(task);
    while (state != wanted && state != QUARVEL_TASK_ERROR && std::chrono::steady_clock::now() < end)
        state = TaskWaitStateChange(task, state, 1000);
    return state;
}

class TorrentLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
        std::filesystem::create_directories(m_dir.File("src"));
        WriteRandomFile(m_dir.File("src/f.bin"), kSize, 91);
        ASSERT_EQ(EngineInitialize(), 0);
        m_bEngine = true;
    }
    void TearDown() override {
        if (m_task != nullptr) {
            TaskStop(m_task);
            TaskWaitIdle(&m_task, 1, 60000);
            TaskDelete(m_task);
        }
        if (m_bEngine) EngineShutdown();
    }

    std::string Make(const std::string& name, const std::vector<std::string>& extra) {
        std::string torrent = m_dir.File(name);
        m_strHash = MakeTorrentWithLibtorrent(m_dir.File("src/f.bin"), torrent, kPiece, extra);
        return torrent;
    }

    void Create(const std::string& torrent, const std::string& save) {
        std::u16string path = quarvel::Utf8ToUtf16(torrent);
        m_task = TaskCreateFromTorrent(path.data(), static_cast<int32_t>(path.size()));
        ASSERT_NE(m_task, nullptr);
        std::u16string folder = quarvel::Utf8ToUtf16(save);
        TaskSetSaveDirectory(m_task, folder.data(), static_cast<int32_t>(folder.size()));
    }

    TempDir m_dir;
    std::string m_strHash;
    bool m_bEngine = false;
    QuarvelTask m_task = nullptr;
};

// 4 MiB at the task's 1 MiB/s, from a peer and from a web seed: the first
// second's allowance and three more refills at the least.
TEST_F(TorrentLimitTest, DownloadFromAPeerOrAWebSeedKeepsToTheTaskLimit) {
    struct Case {
        const char* name;
        bool webSeed;
    };
    for (const Case& c : {Case{"peer", false}, Case{"web seed", true}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<NginxServer> web;
        std::unique_ptr<OpenTracker> tracker;
        std::unique_ptr<LibtorrentPeer> seed;
        std::string torrent;
        if (c.webSeed) {
            web = std::make_unique<NginxServer>(m_dir.File("src"));
            if (!web->Ok()) GTEST_SKIP() << "nginx did not start";
            torrent = Make("web.torrent", {"--web-seed", web->Url("/f.bin")});
        } else {
            Make("plain.torrent", {});  // the info hash does not depend on the trackers
            tracker = std::make_unique<OpenTracker>(std::vector<std::string>{m_strHash});
            if (!tracker->Ok()) GTEST_SKIP() << "opentracker did not start";
            torrent = Make("tracked.torrent", {"--tracker", tracker->HttpUrl()});
            seed = std::make_unique<LibtorrentPeer>(LibtorrentPeer::kSeed, torrent, m_dir.File("src"));
            ASSERT_TRUE(seed->WaitReady()) << seed->Log();
            ASSERT_TRUE(tracker->Announce(Unhex(m_strHash), seed->Port()));
        }
        std::string save = m_dir.File(c.webSeed ? "from-web" : "from-peer");
        Create(torrent, save);
        EXPECT_EQ(TaskSetDownloadLimit(m_task, kMiB), 0);
        auto start = std::chrono::steady_clock::now();
        TaskStart(m_task);
        ASSERT_EQ(WaitFor(m_task, QUARVEL_TASK_SEEDING), QUARVEL_TASK_SEEDING) << (seed ? seed->Log() : "");
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
        EXPECT_EQ(Sha256OfFile(save + "/f.bin"), Sha256OfFile(m_dir.File("src/f.bin")));
        TaskStop(m_task);
        TaskWaitIdle(&m_task, 1, 60000);
        TaskDelete(m_task);
        m_task = nullptr;
    }
}

// Our task seeds; a libtorrent leech connects to us (so the connection is
// an accepted one, which learns its task from the handshake) and is held to
// the 1 MiB/s set while the task seeds.
TEST_F(TorrentLimitTest, UploadToALeechKeepsToTheTaskLimit) {
    ASSERT_NE(PeerListenerStart(0), 0);
    std::string torrent = Make("seed.torrent", {});
    Create(torrent, m_dir.File("src"));
    TaskStart(m_task);
    ASSERT_EQ(WaitFor(m_task, QUARVEL_TASK_SEEDING), QUARVEL_TASK_SEEDING);
    EXPECT_EQ(TaskSetUploadLimit(m_task, kMiB), 0);
    EXPECT_EQ(TaskGetUploadLimit(m_task), kMiB);
    EXPECT_EQ(TaskGetDownloadLimit(m_task), 0);

    auto start = std::chrono::steady_clock::now();
    LibtorrentPeer leech(LibtorrentPeer::kLeech, torrent, m_dir.File("leech"),
                         {static_cast<uint16_t>(PeerListenerGetPort())});
    ASSERT_TRUE(leech.WaitReady()) << leech.Log();
    ASSERT_TRUE(leech.WaitDone(300000)) << leech.Log();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_EQ(Sha256OfFile(m_dir.File("leech/f.bin")), Sha256OfFile(m_dir.File("src/f.bin")));
}

}  // namespace
