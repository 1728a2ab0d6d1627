// The routing table as the engine keeps it: splits, failures, snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dht_harness.h"

namespace quarvel::dht_test {
namespace {

// The own id sits in the first of the 32 starting buckets (top 5 bits 0).
const std::string kOwn(20, '\x01');

std::string Ping(const std::string& id) { return Query("ping", "2:id20:" + id); }

TEST(dht_table, OnlyTheBucketHoldingTheOwnIdSplits) {
    struct Case {
        const char* what;
        uint8_t firstByte;  // of the contacts' ids
        int buckets;
        int contacts;
    };
    // Nine contacts into one bucket: the own-id bucket splits on the ninth
    // (0x04 is the bit after its 5-bit prefix) and keeps them all; a far
    // bucket keeps 8, the ninth waits as a replacement.
    const Case cases[] = {
        {"own bucket", 0x00, 33, 9},
        {"far bucket", 0xF8, 32, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.Engine().SetId(DhtId::FromString(kOwn));
        ASSERT_EQ(h.BucketCount(), 32);
        for (uint32_t i = 0; i < 9; ++i) {
            // Alternate the bit after the prefix so one split separates them.
            uint8_t first = static_cast<uint8_t>(c.firstByte | (i % 2 ? 0x04 : 0x00));
            ASSERT_NE(h.Ask(Ping(IdBytes(first, i)), Ep(10, 7, 0, static_cast<uint8_t>(i + 1), 7000)), "");
        }
        EXPECT_EQ(h.BucketCount(), c.buckets);
        EXPECT_EQ(h.Engine().GetNodeCount(), c.contacts);
    }
}

TEST(dht_table, ContactsGoAfterTenTimeoutsOrTwoWhenNeverMeasured) {
    struct Case {
        const char* what;
        bool answered;  // an answer measures the round trip
        int limit;
    };
    const Case cases[] = {{"answered our ping", true, 10}, {"only queried us", false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        DhtEndpoint node = Ep(10, 8, 0, 1, 8000);
        std::string id = IdBytes(0x99, 1);
        if (c.answered) {
            h.Engine().AddNode(node);
            h.m_nNowMs += 30;
            h.AnswerLastQuery(node, id);
        } else {
            ASSERT_NE(h.Ask(Ping(id), node), "");
        }
        ASSERT_EQ(h.Engine().GetNodeCount(), 1);
        size_t answeredUpTo = h.m_vecSent.size();
        // Never answer again: the bootstrap lookup and the maintenance pings
        // reach it and time out (after 4 s) one by one.
        int expired = 0;
        for (int tick = 0; tick < 2000 && h.Engine().GetNodeCount() == 1; ++tick) {
            h.Tick();
            expired = 0;
            for (size_t i = answeredUpTo; i < h.m_vecSent.size(); ++i)
                if (h.m_vecSent[i].m_to == node && h.m_nNowMs - h.m_vecSent[i].m_nSentMs > 4000) ++expired;
            if (h.Engine().GetNodeCount() == 1) {
                ASSERT_LT(expired, c.limit);
            }
        }
        EXPECT_EQ(h.Engine().GetNodeCount(), 0);
        EXPECT_EQ(expired, c.limit);
    }
}

TEST(dht_table, SnapshotRestoresContactsOnlyWhenRecent) {
    Harness a;
    a.Engine().SetId(DhtId::FromString(kOwn));
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_NE(a.Ask(Ping(IdBytes(static_cast<uint8_t>(0x80 + 8 * i), i)),
                        Ep(10, 9, 1, static_cast<uint8_t>(i + 1), 900)),
                  "");
    a.Engine().SaveTable();
    const std::string snapshot = a.m_strSnapshot;
    // Keys in byte order; 5 contacts of 26 bytes; all in the 32 first buckets (span 155).
    EXPECT_EQ(snapshot.rfind("d3:agei" + std::to_string(a.m_nUnix + a.m_nNowMs / 1000) + "e2:id20:" + kOwn +
                                 "5:nodes130:",
                             0),
              0u);
    EXPECT_EQ(snapshot.substr(snapshot.size() - 18), "11:table_depthi5ee");

    struct Case {
        const char* what;
        std::string snapshot;
        int64_t laterSeconds;
        bool sameId;
        int contacts;
        const char* depthLine;
    };
    const Case cases[] = {
        {"an hour old", snapshot, 3600, true, 5, "DHT: Deepest bucket: 155 [target: 155]"},
        {"older than a day", snapshot, 86400 + 1, true, 0, "DHT: Deepest bucket: 160 [target: 155]"},
        {"not bencode", "d3:age", 0, false, 0, "DHT: Deepest bucket: 160 [target: 150]"},
        {"nodes not a multiple of 26", snapshot.substr(0, snapshot.find("5:nodes130:")) + "5:nodes3:abc" +
                                           snapshot.substr(snapshot.find("11:table_depth")),
         0, true, 0, "DHT: Deepest bucket: 160 [target: 155]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness b(8);
        b.m_nUnix = a.m_nUnix + c.laterSeconds;
        b.m_nNowMs = a.m_nNowMs;
        b.Create(c.snapshot);
        EXPECT_EQ(b.Engine().Id() == DhtId::FromString(kOwn), c.sameId);
        EXPECT_EQ(b.Engine().GetNodeCount(), c.contacts);
        std::vector<std::string> dump = b.Dump();
        EXPECT_NE(std::find(dump.begin(), dump.end(), c.depthLine), dump.end());
    }
}

}  // namespace
}  // namespace quarvel::dht_test
