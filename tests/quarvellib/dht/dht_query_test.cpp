// Answers to other nodes' queries, byte by byte, and the bounds on what a
// stranger can get out of the node.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "dht/dht_bloom_filter.h"
#include "dht/dht_peer_store.h"
#include "dht_harness.h"

using namespace std::string_literals;

namespace quarvel::dht_test {
namespace {

// A fixed id lets expected replies be written out byte for byte.
const std::string kOwn(20, 'O');
// The s suffix keeps the two NUL bytes, so the value is four bytes long as "1:v4:" in ReplyTo
// requires.
const std::string kVersion = "UT\0\0"s;

std::string PingArgs(const std::string& id) { return "2:id20:" + id; }

std::string GetPeersArgs(const std::string& id, const std::string& hash, const std::string& extra = "") {
    return "2:id20:" + id + "9:info_hash20:" + hash + extra;
}

std::string AnnounceArgs(const std::string& id, const std::string& hash, const std::string& token,
                         const std::string& portKeys) {
    return "2:id20:" + id + portKeys + "9:info_hash20:" + hash + "5:token" + B(token);
}

// Builds the exact reply bytes: the requester's compact endpoint under "ip", the body in "r", then
// "t", "v" and "y", with keys in the sorted order bencoding requires.
std::string ReplyTo(const DhtEndpoint& to, const std::string& body, const std::string& tid = "aa") {
    return "d2:ip6:" + Compact(to) + "1:rd" + body + "e1:t" + B(tid) + "1:v4:" + kVersion + "1:y1:re";
}

// Puts a string after "3:pad" in `query` so that it is `total` bytes long.
std::string Padded(const std::string& query, size_t total) {
    // Adding 5 skips the key "3:pad", so the value is inserted right after it.
    size_t at = query.find("3:pad") + 5;
    size_t rest = total - query.size();  // the string's length digits, ':' and bytes
    size_t digits = std::to_string(rest).size();
    std::string pad = B(std::string(rest - digits - 1, 'x'));
    // The first try can miss by one byte where the digit count of the length changes; the retry
    // adds one more 'x'.
    if (pad.size() != rest) pad = B(std::string(rest - digits, 'x'));
    return query.substr(0, at) + pad + query.substr(at);
}

// The token a get_peers from `from` is given.
std::string TokenFor(Harness& h, const DhtEndpoint& from, const std::string& id, const std::string& hash) {
    Message reply(h.Ask(Query("get_peers", GetPeersArgs(id, hash)), from));
    return reply.Field("token");
}

// `count` peers announce `hash` from 20.0.x.y, port 7000 + i; the first
// `seeds` of them as seeds. Returns their compact forms.
std::set<std::string> Announce(Harness& h, const std::string& hash, int count, int seeds) {
    std::set<std::string> stored;
    for (int i = 0; i < count; ++i) {
        DhtEndpoint from = Ep(20, 0, static_cast<uint8_t>(i / 200), static_cast<uint8_t>(1 + i % 200), 6000);
        std::string id = IdBytes(0x30, static_cast<uint32_t>(i));
        std::string token = TokenFor(h, from, id, hash);
        std::string keys = "4:porti" + std::to_string(7000 + i) + "e" + (i < seeds ? "4:seedi1e" : "");
        // A valid announce is answered with nothing but our id.
        EXPECT_EQ(h.Ask(Query("announce_peer", AnnounceArgs(id, hash, token, keys)), from),
                  ReplyTo(from, "2:id20:" + h.Engine().Id().ToString()));
        DhtEndpoint peer = from;
        peer.m_nPort = static_cast<uint16_t>(7000 + i);
        stored.insert(Compact(peer));
    }
    return stored;
}

TEST(dht_query, PlainPingFastPathAnswersLikeTheGeneralPath) {
    Harness h;
    h.Engine().SetId(DhtId::FromString(kOwn));
    DhtEndpoint from = Ep(10, 1, 2, 3, 4000);
    std::string node = IdBytes(0x44, 1);
    std::string plain = "d1:ad2:id20:" + node + "e1:q4:ping1:t4:tttt1:v4:AB121:y1:qe";
    // The plain ping is exactly 67 bytes; the general form must come out byte-identical to it.
    ASSERT_EQ(plain.size(), 67u);
    // Same meaning, another layout: an extra argument and no version.
    std::string general = Query("ping", PingArgs(node) + "5:extrai1e", "tttt");
    std::string expected = ReplyTo(from, "2:id20:" + kOwn, "tttt");
    EXPECT_EQ(h.Ask(plain, from), expected);
    EXPECT_EQ(h.Ask(general, from), expected);
    // Both pings share one endpoint and id, so they leave a single contact.
    EXPECT_EQ(h.Engine().GetNodeCount(), 1);

    // Read-only: nothing is answered, and our own queries say so.
    h.Engine().SetReadOnly(true);
    EXPECT_EQ(h.Ask(plain, from), "");
    EXPECT_EQ(h.Ask(general, from), "");
    h.Engine().AddNode(Ep(10, 1, 2, 4, 4000));
    ASSERT_FALSE(h.m_vecSent.empty());
    const std::string& sent = h.m_vecSent.back().m_strBytes;
    // Our own ping carries "ro" set to 1 between "q" and "t" while read-only.
    EXPECT_EQ(sent.rfind("d1:ad2:id20:" + kOwn + "e1:q4:ping2:roi1e1:t4:", 0), 0u);
}

// IsDhtDatagram judges only the outer shape, and ProcessIncoming returns the same verdict: true
// means the bytes were taken as DHT traffic even when they are then dropped.
TEST(dht_query, WhatCountsAsDhtTraffic) {
    Harness h;
    DhtEndpoint from = Ep(10, 1, 1, 1, 100);
    struct Case {
        std::string bytes;
        bool dht;
    };
    const Case cases[] = {
        {"d1:ai1ee", false},         // 8 bytes: too short
        {"d1:ai12345x", false},      // 11 bytes but does not end in 'e'
        {"l1:ai12345ee", false},     // not a dictionary
        {"d12:ai1234ee", false},     // third byte not ':'
        {"d1:ai12345ee", true},      // DHT-shaped, though not a valid message
        {"d1:ai1e" + std::string(1500, 'x') + "e", true},  // over 1500 bytes: consumed, dropped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 20));
        const uint8_t* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(DhtEngine::IsDhtDatagram(data, c.bytes.size()), c.dht);
        EXPECT_EQ(h.Engine().ProcessIncoming(data, c.bytes.size(), from), c.dht);
    }
}

TEST(dht_query, FindNodeAndUnknownMethodsWithATarget) {
    Harness h;
    h.Engine().SetId(DhtId::FromString(kOwn));
    struct Node {
        std::string id;
        DhtEndpoint ep;
    };
    const Node nodes[] = {{IdBytes(0x90, 1), Ep(10, 0, 0, 1, 1001)},
                          {IdBytes(0x10, 2), Ep(10, 0, 0, 2, 1002)},
                          {IdBytes(0x20, 3), Ep(10, 0, 0, 3, 1003)}};
    // The three nodes become contacts by pinging us, before the asker is seen.
    for (const Node& n : nodes) ASSERT_NE(h.Ask(Query("ping", PingArgs(n.id)), n.ep), "");
    DhtEndpoint asker = Ep(10, 0, 0, 9, 1009);
    std::string askerId = IdBytes(0xF0, 9);
    std::string target = IdBytes(0x11, 5);
    // Closest first; the asker itself became a contact before the answer.
    std::string expected = ReplyTo(asker, "2:id20:" + kOwn + "5:nodes104:" + nodes[1].id + Compact(nodes[1].ep) +
                                              nodes[2].id + Compact(nodes[2].ep) + nodes[0].id +
                                              Compact(nodes[0].ep) + askerId + Compact(asker));
    std::string args = "2:id20:" + askerId + "6:target20:" + target;
    EXPECT_EQ(h.Ask(Query("find_node", args), asker), expected);
    // An unknown method with a target is answered exactly as find_node is.
    EXPECT_EQ(h.Ask(Query("xyz", args), asker), expected);
    // Neither target nor info_hash: not a query we can answer.
    EXPECT_EQ(h.Ask(Query("xyz", "2:id20:" + askerId), asker), "");
    // An unknown method with an info_hash is a get_peers.
    Message peers(h.Ask(Query("xyz", GetPeersArgs(askerId, target)), asker));
    EXPECT_EQ(peers.Field("token").size(), 20u);
}

TEST(dht_query, GetPeersGivesATokenAndAtMostAHundredValues) {
    Harness h;
    h.Engine().SetId(DhtId::FromString(kOwn));
    std::string hash = IdBytes(0x55, 1);
    // 150 announced peers, the first 50 as seeds; Verify is needed because unverified askers get
    // trimmed replies.
    std::set<std::string> stored = Announce(h, hash, 150, 50);
    DhtEndpoint asker = Ep(10, 9, 9, 9, 999);
    std::string askerId = IdBytes(0x56, 2);
    h.Verify(asker, askerId);

    Message reply(h.Ask(Query("get_peers", GetPeersArgs(askerId, hash)), asker));
    ASSERT_TRUE(reply.m_bParsed);
    // 100 values of 8 bytes each take 800 bytes, and the whole reply must still fit in 1438 bytes.
    EXPECT_LE(reply.m_strBytes.size(), 1438u);
    EXPECT_EQ(reply.Top("ip"), Compact(asker));
    EXPECT_EQ(reply.Field("id"), kOwn);
    EXPECT_EQ(reply.Field("token").size(), 20u);
    EXPECT_EQ(reply.Field("nodes").size() % 26, 0u);
    EXPECT_GT(reply.Field("nodes").size(), 0u);
    // BFpe appears only in scrape replies.
    EXPECT_FALSE(reply.Has("BFpe"));
    ASSERT_EQ(reply.ListSize("values"), 100u);
    std::set<std::string> values;
    for (size_t i = 0; i < 100; ++i) values.insert(reply.ListString("values", i));
    EXPECT_EQ(values.size(), 100u);
    // Every value is an announced peer, and no peer is returned twice.
    for (const std::string& v : values) EXPECT_TRUE(stored.count(v)) << testing::PrintToString(v);

    // Scrape: the two filters, built from the addresses, and no values.
    Message scrape(h.Ask(Query("get_peers", GetPeersArgs(askerId, hash, "6:scrapei1e")), asker));
    EXPECT_FALSE(scrape.Has("values"));
    DhtBloomFilter seeds, downloaders;
    // The filters are rebuilt from addresses alone, ports left out, with peers 0 to 49 as seeds
    // and the rest as downloaders.
    for (int n = 0; n < 150; ++n) {
        uint8_t address[4] = {20, 0, static_cast<uint8_t>(n / 200), static_cast<uint8_t>(1 + n % 200)};
        (n < 50 ? seeds : downloaders).AddAddress(address, 4);
    }
    auto bits = [](const DhtBloomFilter& f) { return std::string(f.Bits().begin(), f.Bits().end()); };
    EXPECT_EQ(scrape.Field("BFsd"), bits(seeds));
    EXPECT_EQ(scrape.Field("BFpe"), bits(downloaders));
    // The estimate from 50 seed addresses must fall within 5 of 50.
    EXPECT_NEAR(seeds.Estimate(), 50, 5);
    EXPECT_EQ(scrape.Field("token").size(), 20u);
}

TEST(dht_query, BloomFilterMatchesTheScrapeExtensionsExample) {
    // 256 IPv4 and 1000 IPv6 addresses give an estimate of 1224.93.
    DhtBloomFilter filter;
    for (int i = 0; i < 256; ++i) {
        uint8_t v4[4] = {192, 0, 2, static_cast<uint8_t>(i)};
        filter.AddAddress(v4, 4);
    }
    for (int i = 0; i < 1000; ++i) {
        uint8_t v6[16] = {0x20, 0x01, 0x0D, 0xB8};
        v6[14] = static_cast<uint8_t>(i >> 8);
        v6[15] = static_cast<uint8_t>(i);
        filter.AddAddress(v6, 16);
    }
    EXPECT_NEAR(filter.Estimate(), 1224.93, 0.01);
}

TEST(dht_query, AnnouncedPortAndImpliedPort) {
    struct Case {
        std::string portKeys;
        uint16_t stored;
    };
    // With implied_port set, the source port 5555 is stored whatever port says, even 0 or 7777.
    const Case cases[] = {
        {"12:implied_porti1e4:porti0e", 5555},
        {"4:porti7777e", 7777},
        {"12:implied_porti1e4:porti7777e", 5555},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.portKeys);
        Harness h;
        std::string hash = IdBytes(0x77, 1);
        DhtEndpoint from = Ep(10, 2, 3, 4, 5555);
        std::string id = IdBytes(0x78, 2);
        std::string token = TokenFor(h, from, id, hash);
        ASSERT_NE(h.Ask(Query("announce_peer", AnnounceArgs(id, hash, token, c.portKeys)), from), "");
        Message reply(h.Ask(Query("get_peers", GetPeersArgs(id, hash)), from));
        ASSERT_EQ(reply.ListSize("values"), 1u);
        EXPECT_EQ(reply.ListString("values", 0), Compact(Ep(10, 2, 3, 4, c.stored)));
    }
}

// One harness for all cases: each refused query must get no reply at all, while the valid announce
// and the 1500-byte ping are answered.
TEST(dht_query, RefusedQueriesGetNoReply) {
    Harness h;
    std::string hash = IdBytes(0x66, 1);
    DhtEndpoint from = Ep(10, 3, 3, 3, 3333);
    std::string id = IdBytes(0x67, 2);
    std::string token = TokenFor(h, from, id, hash);
    ASSERT_EQ(token.size(), 20u);
    DhtEndpoint v6;
    v6.m_address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    v6.m_nPort = 3333;
    std::string v6Token = TokenFor(h, v6, id, hash);
    ASSERT_EQ(v6Token.size(), 20u);
    std::string wrongToken = token;
    wrongToken[0] ^= 1;
    struct Case {
        const char* what;
        std::string query;
        DhtEndpoint from;
        bool answered;
    };
    const Case cases[] = {
        {"valid announce", Query("announce_peer", AnnounceArgs(id, hash, token, "4:porti80e")), from, true},
        {"ping without id", Query("ping", ""), from, false},
        {"id of 19 bytes", Query("ping", "2:id19:" + id.substr(1)), from, false},
        {"announce without port", Query("announce_peer", AnnounceArgs(id, hash, token, "")), from, false},
        {"announce with port 0", Query("announce_peer", AnnounceArgs(id, hash, token, "4:porti0e")), from, false},
        {"announce with port 70000", Query("announce_peer", AnnounceArgs(id, hash, token, "4:porti70000e")), from,
         false},
        {"announce without info_hash",
         Query("announce_peer", "2:id20:" + id + "4:porti80e5:token20:" + token), from, false},
        {"announce without token", Query("announce_peer", "2:id20:" + id + "9:info_hash20:" + hash + "4:porti80e"),
         from, false},
        {"announce with a wrong token", Query("announce_peer", AnnounceArgs(id, hash, wrongToken, "4:porti80e")),
         from, false},
        {"another port's token", Query("announce_peer", AnnounceArgs(id, hash, token, "4:porti80e")),
         Ep(10, 3, 3, 3, 3334), false},
        {"announce from IPv6", Query("announce_peer", AnnounceArgs(id, hash, v6Token, "4:porti80e")), v6, false},
        {"vote with a wrong token",
         Query("vote", "2:id20:" + id + "6:target20:" + hash + "5:token20:" + wrongToken + "4:votei3e"), from,
         false},
        {"get", Query("get", "2:id20:" + id + "6:target20:" + hash), from, false},
        {"unknown method, no target", Query("xyz", "2:id20:" + id), from, false},
        {"find_node without target", Query("find_node", "2:id20:" + id), from, false},
        {"no arguments", "d1:q4:ping1:t2:aa1:y1:qe", from, false},
        {"transaction id of 17 bytes", Query("ping", PingArgs(id), std::string(17, 't')), from, false},
        {"y of two bytes", "d1:ad2:id20:" + id + "e1:q4:ping1:t2:aa1:y2:qqe", from, false},
        {"ping of 1500 bytes", Padded(Query("ping", PingArgs(id) + "3:pad"), 1500), Ep(10, 3, 3, 4, 1), true},
        {"ping of 1501 bytes", Padded(Query("ping", PingArgs(id) + "3:pad"), 1501), Ep(10, 3, 3, 4, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(h.Ask(c.query, c.from).empty(), !c.answered);
    }
}

// A vote reply lists counts for ratings 1 to 5; a vote of 0 only reads them, and each address adds
// at most one count per rating.
TEST(dht_query, VotesCountOncePerAddressAndRating) {
    Harness h;
    h.Engine().SetId(DhtId::FromString(kOwn));
    std::string target = IdBytes(0x12, 1);
    auto vote = [&](const DhtEndpoint& from, int value) {
        std::string id = IdBytes(0x13, from.Ipv4());
        std::string token = TokenFor(h, from, id, target);
        return h.Ask(Query("vote", "2:id20:" + id + "6:target20:" + target + "5:token" + B(token) + "4:votei" +
                                       std::to_string(value) + "e"),
                     from);
    };
    DhtEndpoint a = Ep(10, 5, 0, 1, 100), b = Ep(10, 5, 0, 2, 100);
    struct Step {
        DhtEndpoint from;
        int vote;
        std::string counts;
    };
    const Step steps[] = {
        {a, 0, "i0ei0ei0ei0ei0e"},   // reading an unknown target stores nothing
        {a, 3, "i0ei0ei1ei0ei0e"},
        {a, 3, "i0ei0ei1ei0ei0e"},   // same address, same rating: once
        {b, 3, "i0ei0ei2ei0ei0e"},
        {a, 9, "i0ei0ei2ei0ei1e"},   // above 5 counts as 5
        {b, -4, "i1ei0ei2ei0ei1e"},  // below 1 counts as 1
        {b, 0, "i1ei0ei2ei0ei1e"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.vote);
        EXPECT_EQ(vote(s.from, s.vote), ReplyTo(s.from, "2:id20:" + kOwn + "1:vl" + s.counts + "e"));
    }
}

TEST(dht_query, TokenHoldsForOneSecretRotation) {
    struct Case {
        int rotations;
        bool accepted;
    };
    // Each case uses a fresh harness and waits 0, 1 or 2 secret rotations between getting the
    // token and announcing with it.
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.rotations);
        Harness h;
        std::string hash = IdBytes(0x21, 1);
        DhtEndpoint from = Ep(10, 4, 4, 4, 4444);
        std::string id = IdBytes(0x22, 2);
        std::string token = TokenFor(h, from, id, hash);
        // A token survives one rotation and is refused after two.
        h.Tick(300 * c.rotations);  // secrets rotate every 300 ticks
        EXPECT_EQ(!h.Ask(Query("announce_peer", AnnounceArgs(id, hash, token, "4:porti80e")), from).empty(),
                  c.accepted);
    }
}

// Before Verify, a reply may be at most four times the query's size, with fewer than 100 values
// and no BFpe; after Verify the full answer comes back.
TEST(dht_query, UnverifiedSourcesGetSmallRepliesUntilTheyAnswer) {
    Harness h;
    std::string hash = IdBytes(0x55, 1);
    Announce(h, hash, 150, 50);
    DhtEndpoint asker = Ep(10, 8, 8, 8, 888);
    std::string askerId = IdBytes(0x57, 3);
    struct Case {
        std::string extra;
        const char* filled;  // the key a full reply has that a trimmed one lacks
    };
    const Case cases[] = {{"", "values"}, {"6:scrapei1e", "BFpe"}};
    for (bool verified : {false, true}) {
        if (verified) h.Verify(asker, askerId);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "verified " << verified << " " << c.extra);
            std::string query = Query("get_peers", GetPeersArgs(askerId, hash, c.extra));
            Message reply(h.Ask(query, asker));
            ASSERT_TRUE(reply.m_bParsed);
            EXPECT_EQ(reply.Field("id").size(), 20u);
            EXPECT_EQ(reply.Field("token").size(), 20u);
            if (verified) {
                EXPECT_GT(reply.m_strBytes.size(), 4 * query.size());
                EXPECT_TRUE(reply.Has(c.filled));
                if (c.extra.empty()) {
                    EXPECT_EQ(reply.ListSize("values"), 100u);
                }
            } else {
                EXPECT_LE(reply.m_strBytes.size(), 4 * query.size());
                if (c.extra.empty()) {
                    EXPECT_LT(reply.ListSize("values"), 100u);
                } else {
                    EXPECT_FALSE(reply.Has("BFpe"));
                }
            }
        }
    }
}

// The budget is per address, ports ignored: a burst of 40, refilled at ten a second and never
// above 40.
TEST(dht_query, EachSourceAddressHasAQueryBudget) {
    Harness h;
    DhtEndpoint a = Ep(10, 6, 6, 6, 600);
    DhtEndpoint aOtherPort = Ep(10, 6, 6, 6, 601);
    DhtEndpoint b = Ep(10, 6, 6, 7, 600);
    std::string ping = Query("ping", PingArgs(IdBytes(0x61, 1)));
    auto answered = [&](const DhtEndpoint& from, int count) {
        int n = 0;
        for (int i = 0; i < count; ++i) n += !h.Ask(ping, from).empty();
        return n;
    };
    struct Step {
        int64_t advanceMs;
        DhtEndpoint from;
        int sent;
        int answered;
    };
    const Step steps[] = {
        {0, a, 100, 40},          // the burst
        {0, aOtherPort, 10, 0},   // another port is the same address
        {0, b, 10, 10},           // another address has its own
        {1000, a, 100, 10},       // ten a second
        {60000, a, 100, 40},      // refilled up to the burst only
    };
    for (const Step& s : steps) {
        h.m_nNowMs += s.advanceMs;
        EXPECT_EQ(answered(s.from, s.sent), s.answered);
    }
}

TEST(dht_query, QuotaAllowanceAndBalanceClamp) {
    struct Case {
        int32_t quota;
        int afterManyTicks;  // pings answered with the balance at its ceiling
        int afterOneTick;    // then after one more tick
    };
    // A plain ping costs 67 bytes; a query is taken while the balance is
    // above zero. Quota 500 is raised to 1024: ceiling 3072, ceil(3072/67) = 46.
    const Case cases[] = {{500, 46, 16}, {2000, 90, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quota);
        Harness h;
        h.Engine().Enable(true, c.quota);
        h.Tick(100);
        auto burst = [&](uint8_t net) {
            int n = 0;
            for (int i = 0; i < 200; ++i) {
                std::string ping = "d1:ad2:id20:" + IdBytes(0x70, static_cast<uint32_t>(i)) +
                                   "e1:q4:ping1:t4:tttt1:v4:AB121:y1:qe";
                // Each ping comes from its own address, so the per-address budget never cuts in
                // and only the shared quota counts; burst(2) uses a new second octet so those
                // addresses are fresh too.
                n += !h.Ask(ping, Ep(30, net, static_cast<uint8_t>(i), 1, 1000)).empty();
            }
            return n;
        };
        EXPECT_EQ(burst(1), c.afterManyTicks);
        h.Tick(1);
        EXPECT_EQ(burst(2), c.afterOneTick);
    }
}

TEST(dht_query, AnnounceFloodStaysUnderTheMemoryCap) {
    Harness h;
    const size_t kCap = 32u << 20;
    // Every announce from a new address names a new torrent; then one
    // torrent gets many more peers than it may keep.
    std::string crowded = IdBytes(0x42, 1);
    // 1500 distinct addresses announce the same torrent, far more peers than one torrent may keep.
    for (int i = 0; i < 1500; ++i) {
        DhtEndpoint from = Ep(41, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1000);
        std::string id = IdBytes(0x43, static_cast<uint32_t>(i));
        h.Ask(Query("announce_peer", AnnounceArgs(id, crowded, TokenFor(h, from, id, crowded), "4:porti80e")), from);
    }
    const int kTorrents = 20000;
    // Then 20000 announces, each naming a new torrent with a 127-byte name, push on the store;
    // memory is checked every 1000 announces.
    for (int i = 0; i < kTorrents; ++i) {
        DhtEndpoint from = Ep(40, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                              static_cast<uint8_t>(i), 1000);
        std::string id = IdBytes(0x40, static_cast<uint32_t>(i));
        std::string hash = IdBytes(0x41, static_cast<uint32_t>(i));
        std::string token = TokenFor(h, from, id, hash);
        h.Ask(Query("announce_peer", AnnounceArgs(id, hash, token, "4:porti80e4:name" + B(std::string(127, 'n')))),
              from);
        if (i % 1000 == 0) {
            ASSERT_LT(h.Engine().MemoryUse(), kCap);
        }
    }
    EXPECT_LT(h.Engine().MemoryUse(), kCap);
    EXPECT_GT(h.Engine().MemoryUse(), DhtPeerStore::kMaxBytes / 2);  // the flood did fill the store

    h.m_vecDebug.clear();
    h.Engine().DumpTrackedTorrents();
    // The last debug line ends with the number of stored torrents after its final space.
    ASSERT_GE(h.m_vecDebug.size(), 2u);
    std::string torrents = h.m_vecDebug.back();
    int stored = std::stoi(torrents.substr(torrents.rfind(' ') + 1));
    EXPECT_LT(stored, kTorrents);  // some were refused
    EXPECT_GT(stored, 1000);
    // The crowded torrent's line ends with its peer count, which must have stopped at
    // kMaxPeersPerTorrent.
    std::string crowdedLine = ": " + DhtId::FromString(crowded).ToHex() + "/: ";
    bool found = false;
    for (const std::string& line : h.m_vecDebug) {
        if (line.find(crowdedLine) == std::string::npos) continue;
        found = true;
        EXPECT_EQ(line.substr(line.find(crowdedLine) + crowdedLine.size()),
                  std::to_string(DhtPeerStore::kMaxPeersPerTorrent) + " peers");
    }
    EXPECT_TRUE(found);

    // Honest queries are still answered, and early torrents still served.
    DhtEndpoint honest = Ep(50, 1, 1, 1, 5000);
    EXPECT_NE(h.Ask(Query("ping", PingArgs(IdBytes(0x50, 1))), honest), "");
    // The first flood torrent, hash IdBytes(0x41, 0), must still return its single peer.
    Message early(h.Ask(Query("get_peers", GetPeersArgs(IdBytes(0x50, 1), IdBytes(0x41, 0))), honest));
    EXPECT_EQ(early.ListSize("values"), 1u);
}

}  // namespace
}  // namespace quarvel::dht_test
