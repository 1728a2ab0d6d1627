// Lookups across engines: a small network joined by an in-memory transport,
// and a lookup that starts from nothing but a router.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dht_harness.h"

namespace quarvel::dht_test {
namespace {

// Joins several engines through one shared queue and one shared clock: a send only enqueues, and
// Pump hands each datagram to the engine whose endpoint matches the destination.
class SimulatedNetwork {
public:
    // Held by unique_ptr, so the pointer n captured by the hooks stays valid while m_vecNodes
    // grows.
    struct Node {
        DhtEndpoint m_endpoint;
        std::unique_ptr<DhtEngine> m_engine;
        // Seeded per node in Add, so every run draws the same random bytes and the test is
        // repeatable.
        std::mt19937 m_random;
        int32_t m_nListenPort = -1;
        // Filled through m_fnPeers with (hash, peer) pairs, which is what the network test reads
        // back.
        std::vector<std::pair<std::string, DhtEndpoint>> m_vecPeers;
    };

    Node& Add(const DhtEndpoint& endpoint, uint32_t seed) {
        auto node = std::make_unique<Node>();
        Node* n = node.get();
        n->m_endpoint = endpoint;
        n->m_random.seed(seed);
        DhtEngine::Hooks hooks;
        // The sender's own endpoint is stamped as the source; since nothing is delivered here, a
        // send made inside ProcessIncoming never recurses.
        hooks.m_fnSend = [this, n](const DhtEndpoint& to, const uint8_t* data, size_t length) {
            m_queue.push_back({n->m_endpoint, to, std::string(reinterpret_cast<const char*>(data), length)});
        };
        hooks.m_fnNowMs = [this] { return m_nNowMs; };
        // Wall-clock seconds follow the shared millisecond clock, one second per 1000 ms.
        hooks.m_fnUnixSeconds = [this] { return 1700000000 + m_nNowMs / 1000; };
        // Each byte is the low eight bits of one draw from the node's own generator.
        hooks.m_fnRandom = [n](uint8_t* out, size_t count) {
            for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(n->m_random());
        };
        hooks.m_fnPeers = [n](const std::string& hash, const std::vector<DhtEndpoint>& peers) {
            for (const DhtEndpoint& p : peers) n->m_vecPeers.emplace_back(hash, p);
        };
        hooks.m_fnListenPort = [n] { return n->m_nListenPort; };
        n->m_engine = std::make_unique<DhtEngine>(std::move(hooks), std::string_view());
        m_vecNodes.push_back(std::move(node));
        return *n;
    }

    // Delivers every queued datagram, and what they cause, instantly.
    void Pump() {
        // The guard stops a reply loop after a million deliveries; a datagram whose destination
        // matches no node is dropped but still counted in m_nDelivered.
        for (size_t guard = 0; !m_queue.empty() && guard < 1000000; ++guard) {
            // The datagram is taken off the queue before processing, so replies queued while
            // handling it go behind the rest.
            Datagram d = std::move(m_queue.front());
            m_queue.pop_front();
            ++m_nDelivered;
            for (auto& n : m_vecNodes)
                if (n->m_endpoint == d.m_to)
                    n->m_engine->ProcessIncoming(reinterpret_cast<const uint8_t*>(d.m_strBytes.data()),
                                                 d.m_strBytes.size(), d.m_from);
        }
    }

    // Each step advances the clock 500 ms, ticks every engine, then delivers everything those
    // ticks caused.
    void Tick(int count) {
        for (int i = 0; i < count; ++i) {
            m_nNowMs += 500;
            for (auto& n : m_vecNodes) n->m_engine->Tick();
            Pump();
        }
    }

    std::vector<std::unique_ptr<Node>> m_vecNodes;
    size_t m_nDelivered = 0;

private:
    struct Datagram {
        DhtEndpoint m_from;
        DhtEndpoint m_to;
        std::string m_strBytes;
    };
    std::deque<Datagram> m_queue;
    int64_t m_nNowMs = 5000000;
};

TEST(dht_network, OneNodeAnnouncesAndAnotherFindsThePeer) {
    SimulatedNetwork net;
    const int kNodes = 16;
    // Node i sits at 10.0.1.(i+1):6881 with seed 100+i, so node 5 is 10.0.1.6.
    for (int i = 0; i < kNodes; ++i) net.Add(Ep(10, 0, 1, static_cast<uint8_t>(i + 1), 6881), 100 + i);
    // Node 0 is everyone's router.
    for (int i = 1; i < kNodes; ++i) net.m_vecNodes[i]->m_engine->AddBootstrapNode(net.m_vecNodes[0]->m_endpoint);
    net.Pump();
    // Sixty ticks are 30 simulated seconds for tables to fill from the router; every engine must
    // then know at least three nodes.
    net.Tick(60);
    for (int i = 0; i < kNodes; ++i) EXPECT_GE(net.m_vecNodes[i]->m_engine->GetNodeCount(), 3) << i;

    const std::string hash = IdBytes(0xAB, 42);
    SimulatedNetwork::Node& announcer = *net.m_vecNodes[5];
    announcer.m_nListenPort = 7005;
    announcer.m_engine->AnnounceInfoHash(hash, 0, "shared");
    net.Pump();
    net.Tick(4);

    SimulatedNetwork::Node& seeker = *net.m_vecNodes[11];
    // kAnnounceNoAnnounce makes the seeker only look up, so it adds no peer of its own for the
    // announcer to find.
    seeker.m_engine->AnnounceInfoHash(hash, DhtEngine::kAnnounceNoAnnounce, "");
    net.Pump();
    net.Tick(4);
    std::set<DhtEndpoint> found;
    for (const auto& [h, peer] : seeker.m_vecPeers) {
        EXPECT_EQ(h, hash);
        found.insert(peer);
    }
    EXPECT_EQ(found, std::set<DhtEndpoint>{Ep(10, 0, 1, 6, 7005)});
    // The announcer did not find itself: nobody else announced.
    EXPECT_TRUE(announcer.m_vecPeers.empty());
}

TEST(dht_network, EmptyTableLookupStartsAtTheRouterAndNamedNodesStayCandidates) {
    Harness h;
    const std::string own(20, 'O');
    h.Engine().SetId(DhtId::FromString(own));
    DhtEndpoint router = Ep(10, 9, 0, 1, 6881);
    h.Engine().AddBootstrapNode(router);
    const std::string hash = IdBytes(0x33, 3);
    size_t mark = h.m_vecSent.size();
    h.Engine().AnnounceInfoHash(hash, DhtEngine::kAnnounceNoAnnounce, "");
    // With an empty table the router is the only candidate, so exactly one get_peers goes out,
    // with a four-byte transaction id.
    ASSERT_EQ(h.m_vecSent.size(), mark + 1);
    Message query(h.m_vecSent.back().m_strBytes);
    EXPECT_EQ(h.m_vecSent.back().m_to, router);
    EXPECT_EQ(query.Top("q"), "get_peers");
    EXPECT_EQ(query.Field("info_hash"), hash);
    EXPECT_EQ(query.Top("t").size(), 4u);

    struct Named {
        DhtEndpoint ep;
        std::string id;
        bool usable;
    };
    // Only the first two are usable; the rest are turned away for the reasons given beside them,
    // including one that claims our own id.
    const Named named[] = {
        {Ep(10, 9, 0, 2, 1), IdBytes(0x33, 10), true},
        {Ep(10, 9, 0, 3, 2), IdBytes(0x34, 11), true},
        {Ep(10, 9, 0, 4, 0), IdBytes(0x35, 12), false},        // port 0
        {Ep(0, 0, 0, 0, 5), IdBytes(0x36, 13), false},         // 0.0.0.0
        {Ep(255, 255, 255, 255, 5), IdBytes(0x37, 14), false}, // broadcast
        {Ep(224, 0, 0, 5, 5), IdBytes(0x38, 15), false},       // multicast
        {Ep(10, 9, 0, 6, 5), own, false},                      // our own id
    };
    std::string nodes;
    for (const Named& n : named) nodes += n.id + Compact(n.ep);
    std::string values;
    for (const DhtEndpoint& v : {Ep(10, 9, 1, 1, 80), Ep(10, 9, 1, 2, 0), Ep(239, 1, 1, 1, 80), Ep(0, 0, 0, 0, 80)})
        values += "6:" + Compact(v);
    mark = h.m_vecSent.size();
    h.AnswerLastQuery(router, IdBytes(0x50, 50), "5:nodes" + B(nodes) + "5:token2:tk6:valuesl" + values + "e");

    ASSERT_EQ(h.m_vecPeers.size(), 1u);
    EXPECT_EQ(h.m_vecPeers[0].first, hash);
    EXPECT_EQ(h.m_vecPeers[0].second, Ep(10, 9, 1, 1, 80));
    std::set<DhtEndpoint> asked;
    for (size_t i = mark; i < h.m_vecSent.size(); ++i) {
        Message q(h.m_vecSent[i].m_strBytes);
        if (q.Top("q") == "get_peers") asked.insert(h.m_vecSent[i].m_to);
    }
    std::set<DhtEndpoint> usable;
    for (const Named& n : named)
        if (n.usable) usable.insert(n.ep);
    // The lookup queries exactly the usable named nodes and nothing else.
    EXPECT_EQ(asked, usable);
    // Neither the router nor the nodes it named are contacts yet...
    EXPECT_EQ(h.Engine().GetNodeCount(), 0);
    // ...until a named node answers itself.
    h.AnswerLastQuery(named[0].ep, named[0].id);
    // A node joins the table only when it answers from its own endpoint, not when another node
    // names it.
    EXPECT_EQ(h.Engine().GetNodeCount(), 1);
}

TEST(dht_network, ReplyCountsOnlyFromTheEndpointTheQueryWentTo) {
    Harness h;
    DhtEndpoint node = Ep(10, 10, 0, 1, 1000);
    // AddNode sends a ping; its transaction id is what a valid reply has to echo.
    h.Engine().AddNode(node);
    Message ping(h.m_vecSent.back().m_strBytes);
    std::string tid = ping.Top("t");
    std::string id = IdBytes(0x71, 1);
    std::string reply = "d1:rd2:id20:" + id + "e1:t" + B(tid) + "1:y1:re";
    struct Case {
        const char* what;
        std::string bytes;
        DhtEndpoint from;
        int contacts;
    };
    // Cases run in order on one harness: a reply adds a contact only when it comes from the
    // queried address and port and echoes the full four-byte id, and a repeat of the accepted
    // reply adds nothing.
    const Case cases[] = {
        {"same address, other port", reply, Ep(10, 10, 0, 1, 1001), 0},
        {"other address, same port", reply, Ep(10, 10, 0, 2, 1000), 0},
        {"unknown transaction", "d1:rd2:id20:" + id + "e1:t4:zzzz1:y1:re", node, 0},
        {"transaction id of 2 bytes", "d1:rd2:id20:" + id + "e1:t2:" + tid.substr(0, 2) + "1:y1:re", node, 0},
        {"the right endpoint", reply, node, 1},
        {"the same reply again", reply, node, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h.Deliver(c.bytes, c.from);
        EXPECT_EQ(h.Engine().GetNodeCount(), c.contacts);
    }
}

}  // namespace
}  // namespace quarvel::dht_test
