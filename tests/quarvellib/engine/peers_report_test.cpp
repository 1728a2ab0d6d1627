// The peers report of a torrent task through the flat interface: a peer
// that came to us with 25 of 100 pieces, a web seed behind nginx that is
// still sending, and a peer from the tracker that never finishes its
// handshake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "quarvel.h"
#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/metadata_peer.h"
#include "support/nginx_server.h"
#include "support/opentracker.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "text/text.h"

using namespace pellago::test;

namespace {

std::string PeersJson(QuarvelTask task) {
    std::string json(65536, '\0');
    json.resize(static_cast<size_t>(TaskGetPeersJson(task, json.data(), static_cast<int32_t>(json.size()))));
    return json;
}

std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '.' || c == '/' || c == ':') out += '\\';
        out += c;
    }
    return out;
}

// A peer that connects to us with the client id UT3550, says it has the
// first 25 of 100 pieces, never unchokes and stays until the test ends.
class IncomingPeer {
public:
    IncomingPeer(uint16_t port, const std::string& infoHash) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_nLocalPort = ntohs(address.sin_port);
        std::string bits = std::string(3, '\xff') + '\x80' + std::string(9, '\0');
        std::string hello = BtHandshake(infoHash, "-UT3550-abcdefghijkl", false) + BtMessage(5, bits);
        m_bOk = send(m_fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
        // Whatever the engine sends is read and dropped, so it never blocks.
        m_reader = std::thread([this] {
            char buffer[4096];
            while (recv(m_fd, buffer, sizeof buffer, 0) > 0) {
            }
        });
    }
    ~IncomingPeer() {
        shutdown(m_fd, SHUT_RDWR);
        if (m_reader.joinable()) m_reader.join();
        close(m_fd);
    }
    bool Ok() const { return m_bOk; }
    uint16_t LocalPort() const { return m_nLocalPort; }

private:
    int m_fd = -1;
    uint16_t m_nLocalPort = 0;
    bool m_bOk = false;
    std::thread m_reader;
};

TEST(PeersReport, ListsEstablishedPeersAndWebSeedsOnly) {
    if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
    TempDir dir;
    std::filesystem::create_directories(dir.File("www"));
    // 100 pieces of 16 KiB.
    WriteRandomFile(dir.File("www/r.bin"), 100 * 16384, 7);
    // The web seed sends slowly, so it is still receiving while we look.
    NginxServer nginx(dir.File("www"), "limit_rate 8k;\n");
    if (!nginx.Ok()) GTEST_SKIP() << "nginx did not start";
    std::string probe = MakeTorrentWithLibtorrent(dir.File("www/r.bin"), dir.File("probe.torrent"), 16384);
    ASSERT_EQ(probe.size(), 40u);
    OpenTracker tracker({probe});
    if (!tracker.Ok()) GTEST_SKIP() << "opentracker did not start";
    std::string webSeed = nginx.Url("/r.bin");
    ASSERT_EQ(MakeTorrentWithLibtorrent(dir.File("www/r.bin"), dir.File("r.torrent"), 16384,
                                        {"--tracker", tracker.HttpUrl(), "--web-seed", webSeed}),
              probe);
    // Named by the tracker, answers no handshake: a connection that never
    // gets established.
    std::atomic<bool> reached{false};
    ScriptedServer silent(
        [&](ScriptedServer::Connection& c) {
            reached = true;
            while (!c.Stopping()) c.SleepMs(50);
        },
        true);
    ASSERT_TRUE(tracker.Announce(Unhex(probe), silent.Port()));

    ASSERT_EQ(EngineInitialize(), 0);
    ASSERT_NE(PeerListenerStart(0), 0);
    auto listen = static_cast<uint16_t>(PeerListenerGetPort());
    ASSERT_NE(listen, 0);
    std::u16string torrent = quarvel::Utf8ToUtf16(dir.File("r.torrent"));
    QuarvelTask task = TaskCreateFromTorrent(torrent.data(), static_cast<int32_t>(torrent.size()));
    ASSERT_NE(task, nullptr);
    std::u16string save = quarvel::Utf8ToUtf16(dir.File("ours"));
    TaskSetSaveDirectory(task, save.data(), static_cast<int32_t>(save.size()));
    TaskStart(task);

    // Once the task has checked its folder, it is registered with the
    // listener: an incoming handshake for it is no longer turned away.
    auto start = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (TaskGetCheckProgress(task) >= 0 && std::chrono::steady_clock::now() < start)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    IncomingPeer peer(listen, Unhex(probe));
    ASSERT_TRUE(peer.Ok());
    // Members in their order, no white space; the client "UT3550" in
    // Base64; 25 of 100 pieces; the web seed with its URL and nothing sent.
    std::regex peerEntry(R"(\{"id":\d+,"address":"127\.0\.0\.1:)" + std::to_string(peer.LocalPort()) +
                         R"(","state":"","client":"VVQzNTUw","progress":0\.25,"dspeed":0,"uspeed":0,)"
                         R"("downloaded":0,"uploaded":0,"info":"0,0"\})");
    std::regex seedEntry(R"(\{"id":\d+,"address":")" + Escape(webSeed) +
                         R"(","state":"","client":"","progress":1,"dspeed":\d+,"uspeed":0,"downloaded":\d+,)"
                         R"("uploaded":0,"info":"\d+,\d+"\})");
    std::regex whole(R"(\[\{[^ \n]*\}\])");
    std::string json;
    auto both = [&] {
        json = PeersJson(task);
        return std::regex_search(json, peerEntry) && std::regex_search(json, seedEntry) && reached;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!both() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(std::regex_search(json, peerEntry)) << json;
    EXPECT_TRUE(std::regex_search(json, seedEntry)) << json;
    EXPECT_TRUE(std::regex_match(json, whole)) << json;
    EXPECT_TRUE(reached) << "the tracker's peer was never connected to";
    // Two entries: the peer that never answered is not among them.
    EXPECT_EQ(std::count(json.begin(), json.end(), '{'), 2) << json;
    EXPECT_EQ(json.find(":" + std::to_string(silent.Port()) + "\""), std::string::npos) << json;

    TaskStop(task);
    TaskWaitIdle(&task, 1, 60000);
    TaskDelete(task);
    EngineShutdown();
}

TEST(PeersReport, NoConnectionIsAnEmptyArray) {
    if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
    TempDir dir;
    WriteRandomFile(dir.File("e.bin"), 65536, 3);
    ASSERT_EQ(MakeTorrentWithLibtorrent(dir.File("e.bin"), dir.File("e.torrent"), 16384).size(), 40u);
    ASSERT_EQ(EngineInitialize(), 0);
    std::u16string torrent = quarvel::Utf8ToUtf16(dir.File("e.torrent"));
    QuarvelTask task = TaskCreateFromTorrent(torrent.data(), static_cast<int32_t>(torrent.size()));
    ASSERT_NE(task, nullptr);
    std::u16string save = quarvel::Utf8ToUtf16(dir.File("ours"));
    TaskSetSaveDirectory(task, save.data(), static_cast<int32_t>(save.size()));
    TaskStart(task);
    // The first report comes with the first tick.
    std::string json;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((json = PeersJson(task)).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(json, "[]");
    TaskStop(task);
    TaskWaitIdle(&task, 1, 60000);
    TaskDelete(task);
    EngineShutdown();
}

}  // namespace
