// The sender's window: how delay and acknowledgements move it, how a loss
// halves it once per round trip, and what that does to a real transfer.
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "utp/utp_ledbat.h"
#include "utp_link.h"

namespace quarvel::utp_test {
namespace {

constexpr int64_t kSecond = 1'000'000;
constexpr uint32_t kPacket = 1200;

struct AckCase {
    const char* m_szName;
    uint32_t m_nWindow;
    int64_t m_nQueuingUs;  // -1: no delay sample yet
    uint32_t m_nAcked;
    uint32_t m_nFlightBefore;
    uint32_t m_nExpected;
};

// window += 3000 * (100 ms - queuing delay) / 100 ms * acked / window,
// growth at most the bytes acked, only when the window was the limit and
// not while recovering from a loss,
// shrinking at most half the bytes acked, never below one packet.
TEST(UtpLedbat, AcknowledgementsMoveTheWindowByDelay) {
    const AckCase cases[] = {
        {"NoQueueGrowsByGainOverWindow", 12000, 0, 1200, 12000, 12300},
        {"HalfTargetGrowsHalfAsFast", 12000, 50'000, 1200, 12000, 12150},
        {"AtTargetHolds", 12000, 100'000, 1200, 12000, 12000},
        {"AboveTargetShrinks", 12000, 200'000, 1200, 12000, 11700},
        {"FarAboveShrinksAtMostHalfTheAcked", 12000, 5'000'000, 1200, 12000, 11400},
        {"SmallWindowGrowsAtMostTheAcked", 1200, 0, 1200, 1200, 2400},
        {"NoSampleYetGrows", 12000, -1, 1200, 12000, 12300},
        {"NotTheLimitDoesNotGrow", 12000, 0, 1200, 3000, 12000},
        {"NotTheLimitStillShrinks", 12000, 200'000, 1200, 3000, 11700},
        {"WithinOnePacketOfTheLimitGrows", 12000, 0, 1200, 10800, 12300},
        {"NeverBelowOnePacket", 1300, 1'000'000, 1200, 1300, 1200},
        {"NeverAboveTheMaximum", UtpLedbat::kMaxWindow, 0, 60000, UtpLedbat::kMaxWindow, UtpLedbat::kMaxWindow},
        {"RecoveringDoesNotGrow", 24000, 0, 1200, 12000, 12000},
        {"RecoveringStillShrinks", 24000, 200'000, 1200, 12000, 11700},
    };
    for (const AckCase& c : cases) {
        SCOPED_TRACE(c.m_szName);
        UtpLedbat ledbat(kPacket, c.m_nWindow);
        if (c.m_nQueuingUs >= 0) {
            // The base, then four reports that far above it (the smallest of
            // the last four counts).
            ledbat.OnDelaySample(40'000, 0);
            for (int i = 0; i < 4; ++i) ledbat.OnDelaySample(40'000 + uint32_t(c.m_nQueuingUs), 1000 * (i + 1));
            ASSERT_EQ(ledbat.QueuingDelayUs(), c.m_nQueuingUs > UtpLedbat::kMaxQueuingDelayUs ? 0 : c.m_nQueuingUs);
        }
        // The two "Recovering" cases lose a packet first: 24000 halves to 12000.
        if (std::string_view(c.m_szName).starts_with("Recovering")) {
            ASSERT_TRUE(ledbat.OnLoss(5, 10));
        }
        ledbat.OnAck(c.m_nAcked, c.m_nFlightBefore);
        EXPECT_EQ(ledbat.Window(), c.m_nExpected);
    }
}

// One-way delays are the peer's clock against ours: they wrap on 32 bits,
// one noisy low report does not hide a queue, and a base older than two
// minutes is forgotten (the route got longer, or a clock drifted).
TEST(UtpLedbat, QueuingDelayFromThePeersReports) {
    struct Step {
        int64_t m_nAtUs;
        uint32_t m_nReport;
        int64_t m_nQueuing;
    };
    const Step wrap[] = {{0, 0xFFFFFF00u, 0}, {1, 0xFFFFFF00u + 50'000u, 0}, {2, 0xFFFFFF00u + 50'000u, 0},
                         {3, 0xFFFFFF00u + 50'000u, 0}, {4, 0xFFFFFF00u + 50'000u, 50'000}};
    const Step noise[] = {{0, 1000, 0}, {1, 81'000, 0}, {2, 81'000, 0}, {3, 81'000, 0},
                          {4, 81'000, 80'000}, {5, 1000, 0}, {6, 91'000, 0}, {7, 91'000, 0},
                          {8, 91'000, 0}, {9, 91'000, 90'000}};
    const Step forget[] = {{0, 1000, 0},
                           {61 * kSecond, 51'000, 0},
                           {61 * kSecond + 1, 51'000, 0},
                           {61 * kSecond + 2, 51'000, 0},
                           {61 * kSecond + 3, 51'000, 50'000},
                           {122 * kSecond, 51'000, 50'000},
                           {183 * kSecond, 51'000, 0}};
    for (const auto& [name, steps, count] :
         {std::tuple{"Wrap", wrap, std::size(wrap)}, std::tuple{"Noise", noise, std::size(noise)},
          std::tuple{"Forget", forget, std::size(forget)}}) {
        SCOPED_TRACE(name);
        UtpLedbat ledbat(kPacket);
        EXPECT_EQ(ledbat.QueuingDelayUs(), -1);
        for (size_t i = 0; i < count; ++i) {
            ledbat.OnDelaySample(steps[i].m_nReport, steps[i].m_nAtUs);
            EXPECT_EQ(ledbat.QueuingDelayUs(), steps[i].m_nQueuing) << "step " << i;
        }
    }
}

// Losses among the packets sent before a cut belong to the same round
// trip; once everything sent before it is acknowledged, the next loss cuts
// again. Sequence numbers wrap.
TEST(UtpLedbat, LossHalvesOncePerRoundTrip) {
    struct Step {
        char m_nKind;  // 'L' loss of seq (next = m_nNext), 'A' cumulative ack of seq
        uint16_t m_nSeq;
        uint16_t m_nNext;
        uint32_t m_nWindow;
    };
    const Step steps[] = {
        {'L', 10, 30, 24000},    {'L', 12, 31, 24000},    {'L', 29, 32, 24000},    {'A', 28, 0, 24000},
        {'L', 29, 33, 24000},    {'A', 29, 0, 24000},     {'L', 31, 40, 12000},    {'A', 65000, 0, 12000},
        {'L', 38, 41, 12000},    {'A', 39, 0, 12000},     {'L', 65530, 65534, 6000}, {'L', 65533, 2, 6000},
        {'A', 65533, 0, 6000},   {'L', 1, 3, 3000},       {'A', 2, 0, 3000},       {'L', 2, 4, 1500},
        {'A', 3, 0, 1500},       {'L', 3, 5, 1200},
    };
    UtpLedbat ledbat(kPacket, 48000);
    uint32_t cuts = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        if (s.m_nKind == 'L') {
            cuts += ledbat.OnLoss(s.m_nSeq, s.m_nNext) ? 1 : 0;
        } else {
            ledbat.OnCumulativeAck(s.m_nSeq);
        }
        ASSERT_EQ(ledbat.Window(), s.m_nWindow) << "step " << i;
    }
    EXPECT_EQ(ledbat.Cuts(), cuts);
    EXPECT_EQ(cuts, 6u);
}

// Over the simulated path: three packets lost in one window cost one
// halving, found by the selective acks (no timeout); one lost a few seconds
// later costs a second. The transfer stays exact.
TEST(UtpCongestion, LossHalvesTheWindowOncePerRoundTrip) {
    constexpr uint64_t kBulk = 4 * 1024 * 1024;
    Link link(LinkProfile{20'000, 0, 0, 0, 0, 0}, 17);
    std::unique_ptr<App> server;
    link.m_fnAccepted = [&](UtpSocket& socket) { server = std::make_unique<App>(socket, 0, 0, false, 4); };
    App client(link.Client(), 4, kBulk, true, 0);

    std::set<uint16_t> sent;
    int phase = 0;
    int dropped = 0;
    uint32_t windowAtDrop = 0;
    int64_t secondDropAt = 0;
    uint32_t cutsAtSecondDrop = 0;
    link.m_fnDrop = [&](Side from, const UtpPacket& packet) {
        if (from != kClient || packet.m_header.m_nType != UtpType::kData) return false;
        if (!sent.insert(packet.m_header.m_nSeq).second) return false;  // a retransmission
        uint32_t window = link.Client().CongestionWindow();
        if (phase == 0 && window >= 30000) {
            phase = 1;
            windowAtDrop = window;
        }
        if (phase == 1 && dropped < 3) return ++dropped, true;
        if (phase == 2 && link.Now() >= secondDropAt) {
            phase = 3;
            cutsAtSecondDrop = link.Client().GetStats().m_nWindowCuts;
            return true;
        }
        return false;
    };
    uint32_t windowAfterCut = 0;
    auto each = [&] {
        if (phase == 1 && dropped == 3 && link.Client().GetStats().m_nWindowCuts == 1 && windowAfterCut == 0) {
            windowAfterCut = link.Client().CongestionWindow();
            phase = 2;
            secondDropAt = link.Now() + kSecond;
        }
    };
    link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return server && server->m_bEnd; }, 300 * kSecond, each));
    EXPECT_EQ(server->m_nReceived, kBulk);
    EXPECT_EQ(server->m_nFirstBad, -1);
    ASSERT_EQ(phase, 3);
    EXPECT_EQ(cutsAtSecondDrop, 1u);
    EXPECT_EQ(link.Client().GetStats().m_nWindowCuts, 2u);
    EXPECT_EQ(link.Client().GetStats().m_nTimeouts, 0u);
    // Halved from what it was when the loss happened, give or take the
    // round trip of growth before the gap was seen.
    EXPECT_GE(windowAfterCut, windowAtDrop / 2 - 1);
    EXPECT_LE(windowAfterCut, (windowAtDrop + 3000) / 2 + 1);
}

// A sender that never fills its window has not tested it: the window stays
// within a few packets of what it uses.
TEST(UtpCongestion, WindowDoesNotGrowPastWhatIsUsed) {
    Link link(LinkProfile{20'000, 0, 0, 0, 0, 0}, 21);
    std::unique_ptr<App> server;
    link.m_fnAccepted = [&](UtpSocket& socket) { server = std::make_unique<App>(socket, 0, 0, false, 8); };
    link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return link.Client().State() == UtpState::kConnected; }, 5 * kSecond));
    uint64_t written = 0;
    int64_t nextWrite = link.Now();
    auto each = [&] {
        if (link.Now() < nextWrite) return;
        nextWrite += 100'000;
        uint8_t chunk[1000];
        for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = PatternByte(8, written + i);
        int32_t n = link.Client().Write(chunk, sizeof chunk);
        ASSERT_EQ(n, 1000);
        written += 1000;
    };
    link.RunUntil([] { return false; }, 30 * kSecond, each);
    EXPECT_EQ(server->m_nReceived + link.Server()->Readable(), written);
    EXPECT_GE(written, 290'000u);
    EXPECT_LE(link.Client().CongestionWindow(), 3 * kPacket);
}

// The point of LEDBAT: behind a bottleneck with a deep queue, the sender
// keeps the queue near the 100 ms target instead of filling it, yet keeps
// the link busy.
TEST(UtpCongestion, DelayKeepsTheQueueShort) {
    constexpr uint64_t kRate = 1'000'000;  // bytes per second
    constexpr uint64_t kBulk = 12 * 1000 * 1000;
    Link link(LinkProfile{20'000, 0, 0, 0, kRate, 1'000'000}, 5);
    std::unique_ptr<App> server;
    link.m_fnAccepted = [&](UtpSocket& socket) { server = std::make_unique<App>(socket, 0, 0, false, 6); };
    App client(link.Client(), 6, kBulk, true, 0);
    link.Connect();
    int64_t start = link.Now();
    ASSERT_TRUE(link.RunUntil([&] { return server && server->m_bEnd; }, 300 * kSecond));
    EXPECT_EQ(server->m_nReceived, kBulk);
    EXPECT_EQ(server->m_nFirstBad, -1);
    EXPECT_EQ(link.QueueDrops(), 0u);
    EXPECT_LE(link.PeakQueueDelayUs(), 2 * UtpLedbat::kTargetUs);
    // 12 MB at 1 MB/s: the ramp and the headers cost a few seconds.
    EXPECT_LE(link.Now() - start, 14 * kSecond);
}

}  // namespace
}  // namespace quarvel::utp_test
