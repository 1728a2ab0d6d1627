// A torrent task among hostile sources, through the flat interface: a peer
// that sits on our requests, a peer that sends wrong blocks, each beside an
// honest python3-libtorrent seed found through opentracker; a web seed that
// is down for a while; nginx serving a multi-file web seed in both layouts.
// Every download is checked against the source by checksum.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarvel.h"
#include "support/daemon.h"
#include "support/hostile_peer.h"
#include "support/libtorrent_peer.h"
#include "support/nginx_server.h"
#include "support/opentracker.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "text/text.h"

using namespace pellago::test;

namespace {

constexpr int64_t kPiece = 64 * 1024;
// However slow the machine: the faults below stall a download for ever.
constexpr int kCompletionMs = 300000;

std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string PeersJson(QuarvelTask task) {
    std::string json(65536, '\0');
    json.resize(static_cast<size_t>(TaskGetPeersJson(task, json.data(), static_cast<int32_t>(json.size()))));
    return json;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

class HostileSwarmTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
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

    // A torrent of src/`name`; its info hash (hex) in m_strHash.
    std::string Make(const std::string& name, const std::vector<std::string>& extra) {
        std::string torrent = m_dir.File(name + "-" + std::to_string(++m_nTorrents) + ".torrent");
        m_strHash = MakeTorrentWithLibtorrent(m_dir.File("src/" + name), torrent, kPiece, extra);
        return torrent;
    }

    // Starts a task of `torrent` saving below ours/ and waits until it is
    // registered with the listener (its first report).
    void Start(const std::string& torrent) {
        std::u16string path = quarvel::Utf8ToUtf16(torrent);
        m_task = TaskCreateFromTorrent(path.data(), static_cast<int32_t>(path.size()));
        ASSERT_NE(m_task, nullptr);
        std::u16string save = quarvel::Utf8ToUtf16(m_dir.File("ours"));
        TaskSetSaveDirectory(m_task, save.data(), static_cast<int32_t>(save.size()));
        TaskStart(m_task);
        ASSERT_TRUE(WaitUntil([&] { return !PeersJson(m_task).empty(); }, 60000));
        // Until the task has checked its folder it is not with the listener,
        // and a hostile peer's handshake would be turned away.
        ASSERT_TRUE(WaitUntil([&] { return TaskGetCheckProgress(m_task) < 0; }, 60000));
    }

    bool WaitComplete() {
        return WaitUntil(
            [&] {
                int32_t state = TaskGetState(m_task);
                return state == QUARVEL_TASK_SEEDING || state == QUARVEL_TASK_ERROR;
            },
            kCompletionMs) &&
               TaskGetState(m_task) == QUARVEL_TASK_SEEDING;
    }

    bool SameAsSource(const std::string& relative) {
        return Sha256OfFile(m_dir.File("ours/" + relative)) == Sha256OfFile(m_dir.File("src/" + relative));
    }

    // A torrent of one file with a tracker that names a libtorrent seed of
    // it; the seed may be held to `uploadLimit` bytes per second.
    std::string SeededTorrent(int64_t size, int64_t uploadLimit) {
        std::filesystem::create_directories(m_dir.File("src"));
        WriteRandomFile(m_dir.File("src/f.bin"), size, 41);
        Make("f.bin", {});  // the info hash does not depend on the trackers
        m_pTracker = std::make_unique<OpenTracker>(std::vector<std::string>{m_strHash});
        if (!m_pTracker->Ok()) return {};
        std::string torrent = Make("f.bin", {"--tracker", m_pTracker->HttpUrl()});
        m_pSeed = std::make_unique<LibtorrentPeer>(LibtorrentPeer::kSeed, torrent, m_dir.File("src"),
                                                   std::vector<uint16_t>{}, uploadLimit);
        if (!m_pSeed->WaitReady() || !m_pTracker->Announce(Unhex(m_strHash), m_pSeed->Port())) return {};
        return torrent;
    }

    TempDir m_dir;
    std::string m_strHash;
    int m_nTorrents = 0;
    bool m_bEngine = false;
    QuarvelTask m_task = nullptr;
    std::unique_ptr<OpenTracker> m_pTracker;
    std::unique_ptr<LibtorrentPeer> m_pSeed;
};

// A peer that unchokes, takes requests and never answers (it keeps the
// connection alive). 17 pieces: the one it holds is more than the endgame
// threshold, so only a time-out gives its blocks to the seed.
TEST_F(HostileSwarmTest, PeerSittingOnRequestsDoesNotStallTheDownload) {
    ASSERT_NE(PeerListenerStart(0), 0);
    std::string torrent = SeededTorrent(16 * kPiece + 1000, 256 * 1024);
    ASSERT_FALSE(torrent.empty()) << (m_pSeed ? m_pSeed->Log() : "");
    Start(torrent);
    HostilePeer staller(0x7f000002, static_cast<uint16_t>(PeerListenerGetPort()), Unhex(m_strHash), 17,
                        [](uint32_t, uint32_t, uint32_t) { return std::nullopt; });
    staller.Start();
    ASSERT_TRUE(WaitComplete()) << PeersJson(m_task) << " requests to the staller: " << staller.Requests();
    EXPECT_TRUE(SameAsSource("f.bin"));
    EXPECT_GT(staller.Requests(), 0);
    // Its requests were taken back and cancelled, not left to it.
    EXPECT_TRUE(WaitUntil([&] { return staller.Cancels() > 0; }, 60000));
}

// A peer on 127.0.0.2 that sends slowly, and one wrong byte in each block,
// beside an honest seed on 127.0.0.1: pieces it shares with the seed fail
// with blocks of both. Only the liar is banned; the seed stays and the
// download completes.
TEST_F(HostileSwarmTest, OnlyTheSenderOfBadBlocksIsBanned) {
    ASSERT_NE(PeerListenerStart(0), 0);
    int64_t size = 48 * kPiece + 333;
    std::string torrent = SeededTorrent(size, 512 * 1024);
    ASSERT_FALSE(torrent.empty()) << (m_pSeed ? m_pSeed->Log() : "");
    std::string content = ReadFile(m_dir.File("src/f.bin"));
    Start(torrent);
    // Once the seed sends, so that the pieces the liar starts are shared.
    ASSERT_TRUE(WaitUntil([&] { return TaskGetDownloadedSize(m_task) > 0; }, 120000)) << m_pSeed->Log();
    HostilePeer liar(0x7f000002, static_cast<uint16_t>(PeerListenerGetPort()), Unhex(m_strHash), 49,
                     [&](uint32_t index, uint32_t begin, uint32_t length) -> std::optional<std::string> {
                         std::this_thread::sleep_for(std::chrono::seconds(3));
                         std::string block = content.substr(static_cast<size_t>(index * kPiece + begin), length);
                         block[100] ^= 0x5a;
                         return block;
                     });
    liar.Start();
    ASSERT_TRUE(WaitComplete()) << PeersJson(m_task) << "\n" << m_pSeed->Log();
    EXPECT_TRUE(SameAsSource("f.bin"));
    EXPECT_GT(liar.Answered(), 0);
    // Banned: its connection ended, and it is refused when it comes back.
    EXPECT_TRUE(WaitUntil([&] { return liar.Ended(); }, 60000));
    EXPECT_FALSE(liar.Reconnect());
}

// nginx logs a request when it ends, which for a client that went away can
// be a moment later: once no socket of the port is open (TIME-WAIT aside),
// every line is written.
bool ServerQuiet(uint16_t port) {
    std::string out;
    RunCommand({"ss", "-Htn", "( sport = :" + std::to_string(port) + " )"}, &out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find("TIME-WAIT") == std::string::npos) return false;
    return true;
}

// What nginx logged with the "status" format: one (status, uri) per request.
struct LoggedRequest {
    int status = 0;
    std::string uri;
};

std::vector<LoggedRequest> ReadAccessLog(const std::string& path) {
    std::vector<LoggedRequest> out;
    std::istringstream lines(ReadFile(path));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        LoggedRequest request;
        fields >> request.status >> request.uri;
        out.push_back(request);
    }
    return out;
}

// A web seed that is down for a while (503) is asked less and less often,
// and not given up: once it answers again, it is the one source there is.
TEST_F(HostileSwarmTest, WebSeedDownForAWhileIsAskedLessOftenAndNotGivenUp) {
    std::filesystem::create_directories(m_dir.File("src"));
    WriteRandomFile(m_dir.File("src/f.bin"), 8 * kPiece + 5, 44);
    std::string content = ReadFile(m_dir.File("src/f.bin"));
    constexpr int kDown = 6;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    ScriptedServer seed([&](ScriptedServer::Connection& c) {
        size_t index;
        {
            std::lock_guard<std::mutex> guard(mutex);
            arrivals.push_back(std::chrono::steady_clock::now());
            index = arrivals.size();
        }
        if (index <= kDown) {
            c.Send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        size_t start = 0;
        size_t at = c.Request().find("bytes=");
        if (at != std::string::npos) start = std::stoull(c.Request().substr(at + 6));
        if (start >= content.size()) return;
        std::string head = start == 0 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\n";
        if (start != 0)
            head += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(content.size() - 1) + "/" +
                    std::to_string(content.size()) + "\r\n";
        head += "Content-Length: " + std::to_string(content.size() - start) + "\r\nConnection: close\r\n\r\n";
        c.Send(head + content.substr(start));
    });
    std::string torrent = Make("f.bin", {"--web-seed", seed.Url("/f.bin")});
    Start(torrent);
    ASSERT_TRUE(WaitComplete()) << "requests: " << seed.Connections();
    EXPECT_TRUE(SameAsSource("f.bin"));
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_GT(arrivals.size(), static_cast<size_t>(kDown));
    // Each wait at least twice the one before, from a second on.
    auto wait = std::chrono::milliseconds(1000);
    for (int i = 1; i <= kDown; ++i, wait *= 2)
        EXPECT_GE(arrivals[i] - arrivals[i - 1], wait) << "request " << i;
}

// Multi-file web seeds as they are published: below the base, the torrent's
// folder (name, then the paths inside it); or the paths straight below the
// base. Both serve the download; the second costs one miss, not one per file.
TEST_F(HostileSwarmTest, MultiFileWebSeedInEitherLayout) {
    const std::string kName = "multi set";
    const std::vector<std::string> kFiles = {"a.bin", "sub dir/b #1.bin", "sub dir/c%20.bin"};
    std::filesystem::create_directories(m_dir.File("src/" + kName + "/sub dir"));
    for (size_t i = 0; i < kFiles.size(); ++i)
        WriteRandomFile(m_dir.File("src/" + kName + "/" + kFiles[i]), 5 * kPiece + 1000 * static_cast<int64_t>(i),
                        static_cast<uint32_t>(50 + i));
    // /named/ holds the torrent's folder, /plain/ its contents.
    std::string log = m_dir.File("access.log");
    NginxServer nginx(m_dir.File("src"), "location /named/ { alias \"" + m_dir.File("src") + "/\"; }\n" +
                                             "location /plain/ { alias \"" + m_dir.File("src/" + kName) + "/\"; }\n" +
                                             "access_log " + log + " status;\n");
    if (!nginx.Ok()) GTEST_SKIP() << "nginx did not start";
    for (const std::string& base : {std::string("/named/"), std::string("/plain/")}) {
        SCOPED_TRACE(base);
        std::filesystem::remove_all(m_dir.File("ours"));
        size_t logged = ReadAccessLog(log).size();
        Start(Make(kName, {"--web-seed", nginx.Url(base)}));
        ASSERT_TRUE(WaitComplete()) << nginx.ErrorLog();
        for (const std::string& file : kFiles) EXPECT_TRUE(SameAsSource(kName + "/" + file)) << file;
        TaskStop(m_task);
        TaskWaitIdle(&m_task, 1, 60000);
        TaskDelete(m_task);
        m_task = nullptr;
        ASSERT_TRUE(WaitUntil([&] { return ServerQuiet(nginx.Port()); }, 60000));
        std::vector<LoggedRequest> requests = ReadAccessLog(log);
        int misses = 0;
        for (size_t i = logged; i < requests.size(); ++i) misses += requests[i].status == 404;
        EXPECT_EQ(misses, base == "/named/" ? 0 : 1);
    }
}

}  // namespace
