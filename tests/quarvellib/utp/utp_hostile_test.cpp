// What a stranger (or a hostile peer) can send: each kind is dropped or
// bounded while an honest transfer on the same sockets carries on, and a
// flood on a connection of its own stays within the socket's memory bound.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "utp_link.h"

namespace quarvel::utp_test {
namespace {

constexpr int64_t kSecond = 1'000'000;

std::vector<uint8_t> Encode(const UtpHeader& header, const std::vector<uint8_t>& sack = {},
                            size_t payload = 0) {
    std::vector<uint8_t> out(kUtpHeaderSize + 2 + 255 + payload);
    size_t n = EncodeUtpHeader(header, sack.data(), sack.size(), out.data());
    out.resize(n);
    for (size_t i = 0; i < payload; ++i) out.push_back(static_cast<uint8_t>(0xEE ^ i));
    return out;
}

// What a hostile datagram is made from: the last honest packet the target
// got (so ids and numbers are the connection's own) and the target itself.
struct Context {
    const UtpHeader& m_last;
    UtpSocket& m_target;
    Random& m_random;
};

struct HostileCase {
    const char* m_szName;
    Side m_nTarget;
    std::function<std::vector<uint8_t>(const Context&)> m_fnMake;
    int32_t m_nResult;  // what ProcessPacket returns
};

std::vector<uint8_t> WithExtension(const UtpHeader& h, const std::string& chain) {
    std::vector<uint8_t> out = Encode(h);
    out[1] = static_cast<uint8_t>(chain[0]);
    out.insert(out.end(), chain.begin() + 1, chain.end());
    return out;
}

const HostileCase kCases[] = {
    {"ShorterThanTheHeader", kServer,
     [](const Context& c) {
         std::vector<uint8_t> out = Encode(c.m_last);
         out.resize(c.m_random.Next() % kUtpHeaderSize);
         return out;
     },
     -1},
    {"ExtensionChainPastTheEnd", kServer,
     [](const Context& c) { return WithExtension(c.m_last, std::string("\x01\x02\x10", 3) + "abcd"); }, -1},
    {"SackLengthZero", kClient, [](const Context& c) { return WithExtension(c.m_last, std::string("\x01\x00\x00", 3)); },
     -1},
    {"WrongVersion", kServer,
     [](const Context& c) {
         std::vector<uint8_t> out = Encode(c.m_last);
         out[0] = static_cast<uint8_t>((out[0] & 0xF0) | 2);
         return out;
     },
     -1},
    // An ack far past anything sent, with a shut window: taken, it would
    // free the queue and stall the sender.
    {"AckForNumbersNeverSent", kClient,
     [](const Context& c) {
         UtpHeader h = c.m_last;
         h.m_nType = UtpType::kState;
         h.m_nAck = static_cast<uint16_t>(h.m_nAck + 3000 + c.m_random.Next() % 20000);
         h.m_nWindow = 0;
         return Encode(h, {0xFF, 0xFF, 0xFF, 0xFF});
     },
     0},
    {"DataFarBeyondTheWindow", kServer,
     [](const Context& c) {
         UtpHeader h = c.m_last;
         h.m_nType = UtpType::kData;
         h.m_nSeq = static_cast<uint16_t>(h.m_nSeq + 2100 + c.m_random.Next() % 30000);
         return Encode(h, {}, 1000);
     },
     0},
    {"FinFarBeyondTheWindow", kServer,
     [](const Context& c) {
         UtpHeader h = c.m_last;
         h.m_nType = UtpType::kFin;
         h.m_nSeq = static_cast<uint16_t>(h.m_nSeq + 2100 + c.m_random.Next() % 30000);
         return Encode(h);
     },
     0},
    {"ResetWithAWrongId", kClient,
     [](const Context& c) {
         UtpHeader h = c.m_last;
         h.m_nType = UtpType::kReset;
         h.m_nConnId = static_cast<uint16_t>(c.m_target.ReceiveId() + 2 + c.m_random.Next() % 60000);
         return Encode(h);
     },
     0},
    // The right id, guessed, but an ack nowhere near our numbers.
    {"ResetWithAGuessedAck", kServer,
     [](const Context& c) {
         UtpHeader h = c.m_last;
         h.m_nType = UtpType::kReset;
         h.m_nAck = static_cast<uint16_t>(h.m_nAck + 3000 + c.m_random.Next() % 50000);
         return Encode(h);
     },
     0},
    // A SYN for the id we chose: answering with a RESET would let a forger
    // end the peer's side.
    {"SynToTheConnectingSide", kClient,
     [](const Context& c) {
         UtpHeader h = c.m_last;
         h.m_nType = UtpType::kSyn;
         h.m_nConnId = c.m_target.ReceiveId();
         return Encode(h);
     },
     0},
    {"SynAgainWithOtherNumbers", kServer,
     [](const Context& c) {
         UtpHeader h = c.m_last;
         h.m_nType = UtpType::kSyn;
         h.m_nConnId = c.m_target.SendId();
         h.m_nSeq = static_cast<uint16_t>(c.m_random.Next());
         return Encode(h);
     },
     0},
};

class UtpHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(UtpHostile, DroppedWhileTheTransferCarriesOn) {
    const HostileCase& c = GetParam();
    constexpr uint64_t kBulk = 2 * 1024 * 1024;
    Link link(LinkProfile{20'000, 10'000, 0.01, 0, 0, 0}, 0xBAD);
    std::unique_ptr<App> server;
    link.m_fnAccepted = [&](UtpSocket& socket) { server = std::make_unique<App>(socket, 0, 0, false, 31); };
    App client(link.Client(), 31, kBulk, true, 0);
    std::optional<UtpHeader> last[2];
    link.m_fnDelivering = [&](Side to, const UtpPacket& packet) {
        if (packet.m_header.m_nType != UtpType::kSyn) last[to] = packet.m_header;
    };
    link.Connect();

    int injected = 0;
    int64_t nextInjection = 0;
    size_t peakMemory[2] = {0, 0};
    auto each = [&] {
        for (int side = 0; side < 2; ++side) {
            if (UtpSocket* s = link.SocketOf(Side(side))) {
                peakMemory[side] = std::max(peakMemory[side], s->MemoryUse());
                ASSERT_LE(s->MemoryUse(), s->MemoryBound());
            }
        }
        // Every 5 ms while the connection is up, as long as the target has
        // heard from its peer.
        UtpSocket* target = link.SocketOf(c.m_nTarget);
        if (!target || !last[c.m_nTarget] || link.Now() < nextInjection) return;
        if (target->State() != UtpState::kConnected) return;
        nextInjection = link.Now() + 5'000;
        Context context{*last[c.m_nTarget], *target, link.Rng()};
        ASSERT_EQ(link.Inject(c.m_nTarget, c.m_fnMake(context)), c.m_nResult);
        ++injected;
    };
    ASSERT_TRUE(link.RunUntil(
        [&] {
            return server && server->m_bEnd && link.Client().State() == UtpState::kClosed &&
                   link.Server()->State() == UtpState::kClosed;
        },
        300 * kSecond, each))
        << "client " << UtpStateName(link.Client().State()) << " error " << link.Client().Error() << " sent "
        << client.m_nSent << "; server received " << (server ? server->m_nReceived : 0);
    EXPECT_GE(injected, 100);
    EXPECT_EQ(server->m_nReceived, kBulk);
    EXPECT_EQ(server->m_nFirstBad, -1);
    EXPECT_EQ(link.Client().Error(), 0);
    EXPECT_EQ(link.Server()->Error(), 0);
    EXPECT_EQ(client.m_nError, 0);
    // Nothing the stranger sent was answered with a RESET or taken as data.
    for (const Link::Seen& seen : link.Carried()) EXPECT_NE(seen.m_packet.m_header.m_nType, UtpType::kReset);
    if (c.m_nResult == 0) {
        UtpSocket& target = *link.SocketOf(c.m_nTarget);
        EXPECT_GE(target.GetStats().m_nIgnored + target.GetStats().m_nDataDropped, uint64_t(injected));
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, UtpHostile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.m_szName);
                         });

// A peer of its own that sends as much as it can to fill our memory: one-byte
// packets at every number ahead of a gap, in-order packets past the receive
// buffer while nobody reads, and duplicates. The socket stays within its
// bound, refusing what does not fit, and still delivers what it took.
TEST(UtpHostile, FloodStaysWithinTheMemoryBound) {
    int64_t now = 1'000'000;
    Random random(44);
    std::vector<std::vector<uint8_t>> sent;
    UtpSocket::Hooks hooks;
    hooks.m_fnSend = [&](const uint8_t* data, size_t length) { sent.emplace_back(data, data + length); };
    hooks.m_fnNowUs = [&] { return now; };
    hooks.m_fnRandom = [&](uint8_t* out, size_t length) { random.Fill(out, length); };
    UtpSocket socket(hooks, true);
    ASSERT_EQ(socket.SetOption(UtpSocket::kOptionReceiveBuffer, 256 * 1024), 0);

    UtpHeader syn{UtpType::kSyn, 500, 0, 0, 1 << 20, 1000, 0};
    ASSERT_EQ(socket.ProcessPacket(Encode(syn).data(), Encode(syn).size()), 0);
    ASSERT_EQ(socket.State(), UtpState::kSynReceived);
    UtpPacket reply;
    ASSERT_EQ(ParseUtpPacket(sent.back().data(), sent.back().size(), reply), UtpParseResult::kOk);
    const uint16_t ourFirst = reply.m_header.m_nSeq;

    UtpHeader data{UtpType::kData, 501, 0, 0, 1 << 20, 1001, static_cast<uint16_t>(ourFirst - 1)};
    auto feed = [&](uint16_t seq, size_t payload) {
        data.m_nSeq = seq;
        data.m_nTimestampUs = static_cast<uint32_t>(now);
        std::vector<uint8_t> bytes = Encode(data, {}, payload);
        EXPECT_EQ(socket.ProcessPacket(bytes.data(), bytes.size()), 0);
        now += 10;
        ASSERT_LE(socket.MemoryUse(), socket.MemoryBound());
    };
    // One-byte packets at every number from 2 ahead to far beyond: the gap
    // at 1001 stays open.
    for (int i = 0; i < 6000; ++i) feed(static_cast<uint16_t>(1002 + random.Next() % 8000), 1);
    // Full packets ahead of the gap until no more fit.
    for (int i = 0; i < 400; ++i) feed(static_cast<uint16_t>(1002 + 2100 - 1 - i), 1300);
    // Then in order, well past the buffer, with nobody reading.
    for (int i = 0; i < 600; ++i) feed(static_cast<uint16_t>(1001 + i), 1300);
    EXPECT_EQ(socket.State(), UtpState::kConnected);
    EXPECT_GT(socket.GetStats().m_nDataDropped, 0u);
    EXPECT_LE(socket.Readable(), 2u * 256 * 1024);
    // What was taken reads out, and the window then opens again.
    std::vector<uint8_t> sink(64 * 1024);
    size_t total = 0;
    for (int32_t n; (n = socket.Read(sink.data(), sink.size())) > 0;) total += static_cast<size_t>(n);
    EXPECT_GT(total, 256u * 1024 / 2);
    UtpPacket last;
    ASSERT_EQ(ParseUtpPacket(sent.back().data(), sent.back().size(), last), UtpParseResult::kOk);
    EXPECT_GT(last.m_header.m_nWindow, 0u);
    EXPECT_LE(socket.MemoryUse(), socket.MemoryBound());
}

}  // namespace
}  // namespace quarvel::utp_test
