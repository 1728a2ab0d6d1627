// A get_peers lookup driven by hand: how many queries it keeps in flight,
// which nodes it asks, and where it announces afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dht_harness.h"

namespace quarvel::dht_test {
namespace {

// Each case runs on a fresh harness, so a query or token left over from one flag setting cannot
// leak into the next.
TEST(dht_lookup, AsksTheClosestAFewAtATimeThenAnnouncesWithTheirTokens) {
    // flags goes straight to AnnounceInfoHash; inFlight is the number of get_peers expected right
    // after that call; announces says whether announce_peer must follow the lookup.
    struct Case {
        const char* what;
        uint32_t flags;
        size_t inFlight;
        bool announces;
    };
    // Only kAnnounceGetPeersOnly narrows the window to two queries, and only the first two rows
    // expect announces.
    const Case cases[] = {
        {"announce", 0, 4, true},
        {"announce as a seed", DhtEngine::kAnnounceSeed, 4, true},
        {"peers only", DhtEngine::kAnnounceGetPeersOnly, 2, false},
        {"no announce", DhtEngine::kAnnounceNoAnnounce, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.m_nListenPort = 6999;
        const std::string hash = IdBytes(0x5A, 77);
        // 20 nodes make themselves known by pinging us.
        std::map<DhtEndpoint, std::string> ids;
        std::vector<std::pair<std::string, DhtEndpoint>> byDistance;
        for (uint32_t i = 0; i < 20; ++i) {
            std::string id = IdBytes(static_cast<uint8_t>(i * 13), i);
            DhtEndpoint ep = Ep(10, 20, 0, static_cast<uint8_t>(i + 1), static_cast<uint16_t>(2000 + i));
            ASSERT_NE(h.Ask(Query("ping", "2:id20:" + id), ep), "");
            ids[ep] = id;
            byDistance.emplace_back(id, ep);
        }
        // XOR of each id byte with the hash; returning bytes in a vector lets operator< compare
        // them lexicographically, which orders distances as 160-bit big-endian numbers.
        auto distance = [&](const std::string& id) {
            std::string d(20, '\0');
            for (size_t k = 0; k < 20; ++k) d[k] = static_cast<char>(id[k] ^ hash[k]);
            return std::vector<uint8_t>(d.begin(), d.end());
        };
        std::sort(byDistance.begin(), byDistance.end(),
                  [&](const auto& a, const auto& b) { return distance(a.first) < distance(b.first); });
        // The eight nearest endpoints are both the full set the lookup must query and the full set
        // it must announce to.
        std::set<DhtEndpoint> closest;
        for (size_t k = 0; k < 8; ++k) closest.insert(byDistance[k].second);

        // sentSince only scans from this index, so the earlier ping replies are never mistaken for
        // lookup traffic.
        size_t mark = h.m_vecSent.size();
        auto sentSince = [&](const std::string& method) {
            std::vector<size_t> out;
            for (size_t i = mark; i < h.m_vecSent.size(); ++i)
                if (Message(h.m_vecSent[i].m_strBytes).Top("q") == method) out.push_back(i);
            return out;
        };
        h.Engine().AnnounceInfoHash(hash, c.flags, "nm");
        EXPECT_EQ(sentSince("get_peers").size(), c.inFlight);
        // After a second without answers each query is slow, and its slot
        // goes to one more.
        h.m_nNowMs += 1000;
        h.Tick();
        // Slow queries keep their entries, so the total sent doubles rather than staying at
        // inFlight.
        EXPECT_EQ(sentSince("get_peers").size(), 2 * c.inFlight);

        // Answer everything asked, each node with its own token.
        std::set<size_t> answered;
        std::map<DhtEndpoint, std::string> tokens;
        // Each answer can make the engine send new get_peers, so passes repeat until one finds
        // nothing new to answer.
        for (bool more = true; more;) {
            more = false;
            for (size_t i : sentSince("get_peers")) {
                // Keyed by index in m_vecSent, so a query is answered once even when the same node
                // is asked twice.
                if (!answered.insert(i).second) continue;
                more = true;
                const Sent q = h.m_vecSent[i];  // a copy: answering sends more
                Message query(q.m_strBytes);
                EXPECT_EQ(query.Field("info_hash"), hash);
                // Tokens are unique per query, e.g. "tk25"; the map keeps the last one given to
                // each endpoint, which is the one announce_peer must carry back.
                std::string token = "tk" + std::to_string(i);
                tokens[q.m_to] = token;
                // The reply names no further nodes, so the lookup can only move among the 20 nodes
                // it already knows.
                h.Deliver("d1:rd2:id20:" + ids[q.m_to] + "5:token" + B(token) + "e1:t" + B(query.Top("t")) +
                              "1:y1:re",
                          q.m_to);
            }
        }
        std::set<DhtEndpoint> asked;
        for (size_t i : sentSince("get_peers")) asked.insert(h.m_vecSent[i].m_to);
        EXPECT_EQ(asked, closest);

        std::set<DhtEndpoint> announcedTo;
        for (size_t i : sentSince("announce_peer")) {
            const Sent& a = h.m_vecSent[i];
            Message announce(a.m_strBytes);
            announcedTo.insert(a.m_to);
            EXPECT_EQ(announce.Field("info_hash"), hash);
            EXPECT_EQ(announce.Field("token"), tokens[a.m_to]);
            EXPECT_EQ(announce.Field("name"), "nm");
            EXPECT_EQ(announce.Int("port"), 6999);
            // Only the seed flag yields seed 1; every other case expects Int to return -1.
            EXPECT_EQ(announce.Int("seed"), (c.flags & DhtEngine::kAnnounceSeed) ? 1 : -1);
        }
        // With announcing on, the targets must be exactly the eight closest; otherwise no
        // announce_peer may be sent at all.
        EXPECT_EQ(announcedTo, c.announces ? closest : std::set<DhtEndpoint>{});
    }
}

}  // namespace
}  // namespace quarvel::dht_test
