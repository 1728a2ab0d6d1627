// The DHT against real nodes: a DHT of libtorrent sessions on loopback,
// inside a network namespace of the test's own (nothing can reach the
// public routers), and a raw KRPC client for the byte-level answers and
// hostile input. Each test is its own process (ctest), which enters the
// namespace before the engine starts its threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quarvel.h"
#include "support/dante_server.h"
#include "support/dht_swarm.h"
#include "support/krpc_client.h"
#include "support/libtorrent_peer.h"
#include "support/net_namespace.h"
#include "support/temp_dir.h"
#include "text/text.h"

using namespace pellago::test;
using nlohmann::json;

namespace {

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::u16string U(const std::string& text) { return quarvel::Utf8ToUtf16(text); }

// The engine with its DHT on an ephemeral port, bootstrapped from `routers`
// only; the peer listener too, so that announces name a port.
class DhtEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!EnterLoopbackNamespace(&why)) GTEST_SKIP() << why;
        if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
        ASSERT_EQ(EngineInitialize(), 0);
        m_bEngine = true;
        ASSERT_NE(PeerListenerStart(0), 0);
    }
    void TearDown() override {
        for (QuarvelTask task : m_tasks) {
            TaskStop(task);
            TaskWaitIdle(&task, 1, 60000);
            TaskDelete(task);
        }
        if (m_bEngine) EngineShutdown();
    }

    void StartDht(const std::string& routers) {
        DhtSetRouters(routers.data(), static_cast<int32_t>(routers.size()));
        ASSERT_EQ(DhtSetPort(0), 1);
        ASSERT_EQ(DhtIsRunning(), 1);
        m_strDht = "127.0.0.1:" + std::to_string(DhtGetPort());
    }

    QuarvelTask StartTorrent(const std::string& torrent, const std::string& folder) {
        std::u16string path = U(torrent);
        QuarvelTask task = TaskCreateFromTorrent(path.data(), static_cast<int32_t>(path.size()));
        EXPECT_NE(task, nullptr);
        std::u16string save = U(folder);
        TaskSetSaveDirectory(task, save.data(), static_cast<int32_t>(save.size()));
        TaskStart(task);
        m_tasks.push_back(task);
        return task;
    }

    TempDir m_dir;
    bool m_bEngine = false;
    std::string m_strDht;  // our DHT's endpoint
    std::vector<QuarvelTask> m_tasks;
};

// What a raw client gets back for each query, byte for byte where it
// matters: the reply type, the echoed transaction, the requester's address
// (BEP 42), an id, and the keys each method answers with.
TEST_F(DhtEngineTest, ARawClientGetsTheAnswersOfTheProtocol) {
    DhtSwarm swarm({.m_nNodes = 4});
    ASSERT_TRUE(swarm.WaitReady()) << swarm.Log();
    StartDht(swarm.Nodes().front());
    ASSERT_TRUE(WaitFor([] { return DhtGetNodeCount() >= 2; }, 120000)) << DhtGetNodeCount();

    const std::string hash(40, 'a');
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<const char*> keys;  // in the answer's "r"
    } cases[] = {
        {"ping", {"ping"}, {"id"}},
        {"find_node", {"find_node", std::string(40, 'b')}, {"id", "nodes"}},
        {"get_peers", {"get_peers", hash}, {"id", "nodes", "token"}},
        // An unknown method with a target is answered as find_node (BEP 5).
        {"unknown method with a target", {"raw", ""}, {"id", "nodes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"--bind", "127.0.0.7:41000", "--tid", "abcd", m_strDht};
        if (std::string(c.what) == "unknown method with a target") {
            // d1:ad2:id20:...6:target20:...e1:q3:xyz1:t2:ab1:y1:qe
            std::string id(20, 'i'), target(20, 't'), raw = "d1:ad2:id20:" + id + "6:target20:" + target +
                                                             "e1:q3:xyz1:t2:ab1:y1:qe";
            std::string hex;
            for (unsigned char ch : raw) {
                char b[3];
                snprintf(b, sizeof b, "%02x", ch);
                hex += b;
            }
            args.insert(args.end(), {"raw", hex});
            args.erase(std::find(args.begin(), args.end(), "--tid"), std::find(args.begin(), args.end(), "--tid") + 2);
        } else {
            args.insert(args.end(), c.args.begin(), c.args.end());
        }
        json answer = RunKrpcClient(args);
        ASSERT_TRUE(answer.contains("message")) << answer.dump();
        EXPECT_EQ(answer["y"], "r");
        EXPECT_EQ(answer["ip"], "127.0.0.7:41000");
        EXPECT_EQ(answer["id"].get<std::string>().size(), 40u);
        const json& r = answer["message"]["r"];
        for (const char* key : c.keys) EXPECT_TRUE(r.contains(key)) << key << " in " << answer.dump();
        if (r.contains("token")) EXPECT_EQ(answer["token"].get<std::string>().size(), 40u);
        if (r.contains("nodes")) EXPECT_FALSE(answer["nodes"].empty());
    }

    // announce_peer needs the token given to that very address, and stores
    // the announcer for everyone who asks afterwards.
    json refused = RunKrpcClient({"--bind", "127.0.0.8:41001", m_strDht, "announce_peer", hash, "6881",
                                  std::string(40, '0')});
    EXPECT_TRUE(refused.value("timeout", false)) << "a made-up token: " << refused.dump();
    json announced = RunKrpcClient({"--bind", "127.0.0.8:41001", m_strDht, "announce", hash, "6881"});
    EXPECT_EQ(announced["y"], "r") << announced.dump();
    json implied = RunKrpcClient({"--bind", "127.0.0.9:41002", m_strDht, "announce", hash, "0", "implied"});
    EXPECT_EQ(implied["y"], "r") << implied.dump();
    json asked = RunKrpcClient({"--bind", "127.0.0.10:41003", m_strDht, "get_peers", hash});
    ASSERT_TRUE(asked.contains("values")) << asked.dump();
    std::vector<std::string> values = asked["values"];
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"127.0.0.8:6881", "127.0.0.9:41002"}));
}

// Forged and malformed datagrams are dropped or bounded, a flood from one
// address is cut off, and an honest node is still answered afterwards.
TEST_F(DhtEngineTest, HostileDatagramsLeaveItAnsweringHonestNodes) {
    StartDht("127.0.0.1:1");  // nobody there: the table stays empty
    const std::string target = m_strDht;
    const struct {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"not bencode", {"raw", "64313a7a"}},
        {"truncated dictionary", {"raw", "64313a79313a71"}},
        {"lists 30000 deep", {"deep", "30000"}},
        {"a 64 KiB datagram", {"oversize", "65507"}},
        {"a reply nobody asked for", {"raw", "64313a7264323a696432303a6161616161616161616161616161616161616161"
                                             "65313a74343a7a7a7a7a313a79313a7265"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"--timeout", "1", target};
        args.insert(args.end(), c.args.begin(), c.args.end());
        json answer = RunKrpcClient(args);
        EXPECT_FALSE(answer.contains("message")) << answer.dump();
    }
    // A flood from one address: most of it goes unanswered.
    json flood = RunKrpcClient({"--bind", "127.0.0.5:42000", "--repeat", "2000", "--timeout", "2", target, "ping"});
    ASSERT_TRUE(flood.contains("answers")) << flood.dump();
    EXPECT_LT(flood["answers"].get<int>(), 500) << flood.dump();
    // Still there for everyone else.
    json honest = RunKrpcClient({"--bind", "127.0.0.6:42001", target, "ping"});
    EXPECT_EQ(honest["y"], "r") << honest.dump();
}

// A magnet link with no tracker: the metadata and then the content come
// from a seeder that announced to the DHT alone.
TEST_F(DhtEngineTest, ATrackerlessMagnetDownloadsThroughTheDht) {
    DhtSwarm swarm({.m_nNodes = 8, .m_nSeedBytes = 3 * 1024 * 1024});
    ASSERT_TRUE(swarm.WaitReady()) << swarm.Log();
    StartDht(swarm.Nodes().front());

    std::u16string link = U(swarm.Magnet());
    QuarvelDataSource source = DataSourceCreate(link.data(), static_cast<int32_t>(link.size()));
    QuarvelTask magnet = TaskCreate(source);
    DataSourceDelete(source);
    std::filesystem::create_directories(m_dir.File("meta"));
    std::u16string folder = U(m_dir.File("meta"));
    TaskSetSaveDirectory(magnet, folder.data(), static_cast<int32_t>(folder.size()));
    TaskStart(magnet);
    ASSERT_EQ(TaskWaitIdle(&magnet, 1, 240000), 0) << swarm.Log();
    ASSERT_EQ(TaskGetState(magnet), QUARVEL_TASK_COMPLETED) << TaskGetErrorCode(magnet);
    char16_t name[512];
    std::u16string file(name, TaskGetFileName(magnet, name, 512));
    TaskDelete(magnet);

    QuarvelTask task = StartTorrent(m_dir.File("meta") + "/" + quarvel::Utf16ToUtf8Path(file), m_dir.File("save"));
    ASSERT_TRUE(WaitFor([&] { return TaskGetState(task) == QUARVEL_TASK_SEEDING; }, 240000))
        << TaskGetState(task) << "\n" << swarm.Log();
    std::string name8 = std::filesystem::path(swarm.PayloadPath()).filename().string();
    EXPECT_EQ(ReadFile(m_dir.File("save/" + name8)), ReadFile(swarm.PayloadPath()));
}

// We seed a torrent nobody else has, and announce it: the DHT's get_peers
// finds us and a libtorrent session downloads it from us by magnet link.
// A private torrent seeded beside it is never announced.
TEST_F(DhtEngineTest, OthersFindUsAsASeederButNeverForAPrivateTorrent) {
    DhtSwarm swarm({.m_nNodes = 8});
    ASSERT_TRUE(swarm.WaitReady()) << swarm.Log();
    std::filesystem::create_directories(m_dir.File("seed"));
    WriteRandomFile(m_dir.File("seed/ours.bin"), 2 * 1024 * 1024, 7);
    WriteRandomFile(m_dir.File("seed/secret.bin"), 1024 * 1024, 8);
    std::string open = MakeTorrentWithLibtorrent(m_dir.File("seed/ours.bin"), m_dir.File("ours.torrent"), 65536);
    std::string closed = MakeTorrentWithLibtorrent(m_dir.File("seed/secret.bin"), m_dir.File("secret.torrent"), 65536,
                                                   {"--private"});
    ASSERT_EQ(open.size(), 40u);
    ASSERT_EQ(closed.size(), 40u);
    StartDht(swarm.Nodes().front());
    QuarvelTask publicTask = StartTorrent(m_dir.File("ours.torrent"), m_dir.File("seed"));
    QuarvelTask privateTask = StartTorrent(m_dir.File("secret.torrent"), m_dir.File("seed"));
    ASSERT_TRUE(WaitFor([&] { return TaskGetState(publicTask) == QUARVEL_TASK_SEEDING; }, 120000));
    ASSERT_TRUE(WaitFor([&] { return TaskGetState(privateTask) == QUARVEL_TASK_SEEDING; }, 120000));

    const std::string us = "127.0.0.1:" + std::to_string(PeerListenerGetPort());
    std::vector<std::string> found;
    ASSERT_TRUE(WaitFor(
        [&] {
            found = swarm.Peers(open, 5);
            return std::find(found.begin(), found.end(), us) != found.end();
        },
        180000))
        << "peers found: " << json(found).dump() << "\n" << swarm.Log();

    DhtSwarm::LeechResult leech = swarm.Leech("magnet:?xt=urn:btih:" + open, m_dir.File("leech"), 180);
    EXPECT_TRUE(leech.m_bOk) << leech.m_strError << "\n" << swarm.Log();
    EXPECT_EQ(ReadFile(m_dir.File("leech/ours.bin")), ReadFile(m_dir.File("seed/ours.bin")));

    // Long after the public one was found, the private one is still unknown.
    EXPECT_TRUE(swarm.Peers(closed, 10).empty());
}

// With a SOCKS5 proxy, every datagram goes through its UDP relay: the
// nodes know us only by the relay's address, and the proxy's log shows the
// datagrams it carried. A proxy that cannot relay UDP keeps the DHT off.
TEST_F(DhtEngineTest, ThroughASocks5ProxyEveryDatagramGoesThroughItsRelay) {
    DanteServer dante(false, DanteServer::kRelayUdp);
    if (!dante.Ok()) GTEST_SKIP() << "danted did not start";
    DhtSwarm swarm({.m_nNodes = 4});
    ASSERT_TRUE(swarm.WaitReady()) << swarm.Log();
    const std::u16string host = u"127.0.0.1";
    SettingsSetProxy(QUARVEL_PROXY_SOCKS5, host.data(), static_cast<int32_t>(host.size()), dante.Port());
    StartDht(swarm.Nodes().front());
    ASSERT_TRUE(WaitFor([] { return DhtGetNodeCount() >= 2; }, 120000)) << DhtGetNodeCount() << "\n" << dante.Log();

    std::vector<std::string> seen;
    for (const auto& table : swarm.Tables()) seen.insert(seen.end(), table.begin(), table.end());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), m_strDht), 0) << "our own port reached a node: " << json(seen).dump();
    const std::string log = dante.Log();
    EXPECT_NE(log.find("udpreply"), std::string::npos) << log;
    EXPECT_NE(log.find(swarm.Nodes().front().substr(0, swarm.Nodes().front().find(':'))), std::string::npos) << log;

    DhtStop();
    SettingsSetProxy(QUARVEL_PROXY_HTTP, host.data(), static_cast<int32_t>(host.size()), dante.Port());
    EXPECT_EQ(DhtSetPort(0), 0);
    EXPECT_EQ(DhtIsRunning(), 0);
    // The settings outlive the engine: the next test in this process starts without a proxy.
    SettingsSetProxy(QUARVEL_PROXY_NONE, nullptr, 0, 0);
}

}  // namespace
