// Two sockets over the simulated path: the handshake on the wire, whole
// transfers under loss, reordering and duplication, the end of a stream
// when the FIN overtakes the data, and a receiver that stops reading.
#include <gtest/gtest.h>

#include <string>

#include "utp_link.h"

namespace quarvel::utp_test {
namespace {

constexpr int64_t kSecond = 1'000'000;

std::vector<const Link::Seen*> OfType(const Link& link, Side from, UtpType type) {
    std::vector<const Link::Seen*> out;
    for (const Link::Seen& seen : link.Carried())
        if (seen.m_nFrom == from && seen.m_packet.m_header.m_nType == type) out.push_back(&seen);
    return out;
}

// BEP 29's handshake and connection ids, as the peer sees them on the wire:
// the SYN names id X and carries our receive window; the acceptor answers
// every packet with id X and a STATE whose ack is the SYN's number; the
// initiator's DATA carries X + 1, the number after its SYN, and acks the
// number before the acceptor's first; the acceptor's DATA then starts at
// its STATE's number. Both initial numbers come from the random hook.
TEST(UtpTransfer, HandshakeFollowsTheWire) {
    Link link(LinkProfile{}, 7);
    std::unique_ptr<App> server;
    link.m_fnAccepted = [&](UtpSocket& socket) { server = std::make_unique<App>(socket, 2, 3000, false, 1); };
    App client(link.Client(), 1, 3000, false, 2);
    link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return client.m_nReceived == 3000 && server && server->m_nReceived == 3000; },
                              10 * kSecond));
    EXPECT_EQ(client.m_nFirstBad, -1);
    EXPECT_EQ(server->m_nFirstBad, -1);

    auto syn = OfType(link, kClient, UtpType::kSyn);
    auto states = OfType(link, kServer, UtpType::kState);
    auto clientData = OfType(link, kClient, UtpType::kData);
    auto serverData = OfType(link, kServer, UtpType::kData);
    ASSERT_EQ(syn.size(), 1u);
    ASSERT_FALSE(states.empty());
    ASSERT_FALSE(clientData.empty());
    ASSERT_FALSE(serverData.empty());
    const UtpHeader& s = syn[0]->m_packet.m_header;
    const UtpHeader& reply = states[0]->m_packet.m_header;
    EXPECT_EQ(s.m_nAck, 0);
    EXPECT_EQ(s.m_nWindow, UtpSocket::kDefaultBuffer);
    EXPECT_EQ(reply.m_nConnId, s.m_nConnId);
    EXPECT_EQ(reply.m_nAck, s.m_nSeq);
    EXPECT_NE(reply.m_nTimestampDiffUs, 0u);
    EXPECT_EQ(link.Client().ReceiveId(), s.m_nConnId);
    EXPECT_EQ(link.Client().SendId(), uint16_t(s.m_nConnId + 1));
    EXPECT_EQ(link.Server()->ReceiveId(), uint16_t(s.m_nConnId + 1));
    EXPECT_EQ(link.Server()->SendId(), s.m_nConnId);

    const UtpHeader& first = clientData[0]->m_packet.m_header;
    EXPECT_EQ(first.m_nConnId, uint16_t(s.m_nConnId + 1));
    EXPECT_EQ(first.m_nSeq, uint16_t(s.m_nSeq + 1));
    EXPECT_EQ(first.m_nAck, uint16_t(reply.m_nSeq - 1));
    EXPECT_EQ(serverData[0]->m_packet.m_header.m_nSeq, reply.m_nSeq);
    for (const Link::Seen& seen : link.Carried()) {
        uint16_t expected = seen.m_nFrom == kServer ? s.m_nConnId
                            : seen.m_packet.m_header.m_nType == UtpType::kSyn ? s.m_nConnId
                                                                             : uint16_t(s.m_nConnId + 1);
        EXPECT_EQ(seen.m_packet.m_header.m_nConnId, expected);
    }
    // Sequence numbers are drawn: two links with other seeds start elsewhere.
    Link other(LinkProfile{}, 8);
    other.Connect();
    EXPECT_NE(OfType(other, kClient, UtpType::kSyn)[0]->m_packet.m_header.m_nSeq, s.m_nSeq);
}

struct TransferCase {
    const char* m_szName;
    LinkProfile m_profile;
    bool m_bFromServer;  // the acceptor sends the bulk (after a short hello from the initiator)
};

class UtpTransfer : public ::testing::TestWithParam<TransferCase> {};

// A few MiB arrive byte-exact and in order, followed by the end of the
// stream, and both ends finish their close.
TEST_P(UtpTransfer, ArrivesExactly) {
    const TransferCase& c = GetParam();
    constexpr uint64_t kBulk = 3 * 1024 * 1024;
    constexpr uint64_t kHello = 68;
    Link link(c.m_profile, 0xC0FFEE);
    std::unique_ptr<App> server;
    link.m_fnAccepted = [&](UtpSocket& socket) {
        server = std::make_unique<App>(socket, 22, c.m_bFromServer ? kBulk : 0, c.m_bFromServer, 11);
    };
    App client(link.Client(), 11, c.m_bFromServer ? kHello : kBulk, !c.m_bFromServer, 22);
    link.Connect();
    App* reader = nullptr;
    auto done = [&] {
        reader = c.m_bFromServer ? &client : server.get();
        return reader && reader->m_bEnd && link.Client().State() == UtpState::kClosed &&
               link.Server()->State() == UtpState::kClosed;
    };
    ASSERT_TRUE(link.RunUntil(done, 900 * kSecond))
        << "client " << UtpStateName(link.Client().State()) << " sent " << client.m_nSent << " received "
        << client.m_nReceived << "; server " << (server ? UtpStateName(link.Server()->State()) : "none")
        << " received " << (server ? server->m_nReceived : 0);
    EXPECT_EQ(reader->m_nReceived, kBulk);
    EXPECT_EQ(reader->m_nFirstBad, -1);
    EXPECT_EQ(client.m_nError, 0);
    EXPECT_EQ(server->m_nError, 0);
    EXPECT_EQ(link.Client().Error(), 0);
    EXPECT_EQ(link.Server()->Error(), 0);
    if (c.m_bFromServer) {
        EXPECT_EQ(server->m_nReceived, kHello);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UtpTransfer,
    ::testing::Values(
        TransferCase{"Clean", {20'000, 0, 0, 0, 0, 0}, false},
        TransferCase{"Loss1Reordered", {20'000, 15'000, 0.01, 0, 0, 0}, false},
        TransferCase{"Loss5ReorderedDuplicated", {20'000, 15'000, 0.05, 0.02, 0, 0}, false},
        TransferCase{"Loss5ReorderedFromAcceptor", {20'000, 15'000, 0.05, 0.02, 0, 0}, true},
        // 2 MB/s with a 40 KB queue: the only losses are the queue's.
        TransferCase{"ShortQueue", {10'000, 0, 0, 0, 2'000'000, 40'000}, false}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.m_szName); });

struct FinRaceCase {
    const char* m_szName;
    double m_dLoss;
    int64_t m_nDataLagUs;     // extra delay of every DATA packet: the FIN, sent behind them, gets there first
    int64_t m_nReaderWaitUs;  // the reader starts reading only this long after the start
};

class UtpFinRace : public ::testing::TestWithParam<FinRaceCase> {};

// The FIN ends the stream at its number: data that arrives after it, or is
// read long after it, is still delivered, and the end is reported after it.
TEST_P(UtpFinRace, DeliversEveryByte) {
    const FinRaceCase& c = GetParam();
    constexpr uint64_t kBulk = 300 * 1000;
    Link link(LinkProfile{20'000, 5'000, c.m_dLoss, 0, 0, 0}, 99);
    link.m_fnExtraDelay = [&](Side from, const UtpPacket& packet) -> int64_t {
        return from == kClient && packet.m_header.m_nType == UtpType::kData ? c.m_nDataLagUs : 0;
    };
    std::unique_ptr<App> server;
    link.m_fnAccepted = [&](UtpSocket& socket) {
        server = std::make_unique<App>(socket, 0, 0, false, 5);
        server->m_bPaused = c.m_nReaderWaitUs > 0;
    };
    App client(link.Client(), 5, kBulk, true, 0);
    link.Connect();
    int64_t resumeAt = link.Now() + c.m_nReaderWaitUs;
    bool finFirst = false;
    link.m_fnDelivering = [&](Side to, const UtpPacket& packet) {
        if (to == kServer && packet.m_header.m_nType == UtpType::kFin && server &&
            server->m_nReceived + link.Server()->Readable() < kBulk)
            finFirst = true;
    };
    auto each = [&] {
        if (server && server->m_bPaused && link.Now() >= resumeAt) server->Resume();
    };
    ASSERT_TRUE(link.RunUntil([&] { return server && server->m_bEnd; }, 600 * kSecond, each))
        << "received " << (server ? server->m_nReceived : 0);
    EXPECT_EQ(server->m_nReceived, kBulk);
    EXPECT_EQ(server->m_nFirstBad, -1);
    if (c.m_nDataLagUs > 0) {
        EXPECT_TRUE(finFirst) << "the FIN did not overtake the data";
    }
    if (c.m_nReaderWaitUs > 0) {
        // The reader came back after the peer's close had long finished.
        EXPECT_EQ(link.Server()->State(), UtpState::kClosed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UtpFinRace,
    ::testing::Values(FinRaceCase{"FinOvertakesData", 0, 300'000, 0},
                      FinRaceCase{"FinOvertakesLossyData", 0.05, 300'000, 0},
                      FinRaceCase{"ReaderComesBackLate", 0, 0, 20 * kSecond},
                      FinRaceCase{"FinOvertakesDataReaderLate", 0.02, 300'000, 20 * kSecond}),
    [](const ::testing::TestParamInfo<FinRaceCase>& info) { return std::string(info.param.m_szName); });

struct EndCase {
    const char* m_szName;
    bool m_bDropClient;          // nothing from the client gets through (after its SYN, when the next is set)
    bool m_bLetSynThrough;
    bool m_bSilenceServer;       // once connected, nothing from the server gets through
    bool m_bReset;               // the server's side sends a RESET once connected
    uint64_t m_nClientWrites;    // bytes the client writes
    Side m_nWatch;               // the end whose fate is checked
    int32_t m_nError;
    UtpState m_nState;
};

class UtpEnd : public ::testing::TestWithParam<EndCase> {};

// How a connection ends when the other side goes away: an unanswered SYN
// fails after seven tries (long before the idle timeout), data a silent
// peer never acknowledges fails after its retries, an acceptor that never
// hears after the SYN gives up after 30 s, a RESET ends it at once. The
// owner hears the error, and later calls return it. A quiet connection with
// nothing outstanding stays up (peers send nothing on an idle connection).
TEST_P(UtpEnd, OwnerHearsWhy) {
    const EndCase& c = GetParam();
    Link link(LinkProfile{20'000, 0, 0, 0, 0, 0}, 12);
    std::unique_ptr<App> server;
    link.m_fnAccepted = [&](UtpSocket& socket) { server = std::make_unique<App>(socket, 0, 0, false, 0); };
    App client(link.Client(), 0, c.m_nClientWrites, false, 0);
    link.m_fnDrop = [&](Side from, const UtpPacket& packet) {
        if (from == kClient)
            return c.m_bDropClient && !(c.m_bLetSynThrough && packet.m_header.m_nType == UtpType::kSyn);
        return c.m_bSilenceServer && link.Client().State() == UtpState::kConnected;
    };
    link.Connect();
    int64_t start = link.Now();
    if (c.m_bReset) {
        ASSERT_TRUE(link.RunUntil([&] { return link.Client().State() == UtpState::kConnected; }, 5 * kSecond));
        UtpHeader reset{UtpType::kReset, link.Server()->SendId(), 0, 0, 0, 0,
                        OfType(link, kClient, UtpType::kSyn)[0]->m_packet.m_header.m_nSeq};
        std::vector<uint8_t> bytes(kUtpHeaderSize);
        EncodeUtpHeader(reset, nullptr, 0, bytes.data());
        link.Inject(kClient, bytes);
    }
    if (c.m_nError == 0) {
        link.RunUntil([] { return false; }, 120 * kSecond);
    } else {
        ASSERT_TRUE(link.RunUntil(
            [&] { return link.SocketOf(c.m_nWatch) && link.SocketOf(c.m_nWatch)->State() == c.m_nState; },
            60 * kSecond))
            << (link.SocketOf(c.m_nWatch) ? UtpStateName(link.SocketOf(c.m_nWatch)->State()) : "none");
    }
    UtpSocket& watched = *link.SocketOf(c.m_nWatch);
    App& app = c.m_nWatch == kClient ? client : *server;
    EXPECT_EQ(watched.State(), c.m_nState);
    EXPECT_EQ(watched.Error(), c.m_nError);
    EXPECT_EQ(app.m_nError, c.m_nError);
    if (c.m_nError != 0) {
        uint8_t byte = 0;
        EXPECT_EQ(watched.Write(&byte, 1), c.m_nError);
        EXPECT_EQ(watched.Read(&byte, 1), c.m_nError);
    }
    if (c.m_bDropClient && !c.m_bLetSynThrough) {
        EXPECT_EQ(OfType(link, kClient, UtpType::kSyn).size(), size_t(UtpSocket::kMaxSynTransmissions));
        EXPECT_LT(link.Now() - start, UtpSocket::kIdleTimeoutUs);
    }
    if (c.m_bLetSynThrough) {
        EXPECT_GE(link.Now() - start, UtpSocket::kIdleTimeoutUs);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UtpEnd,
    ::testing::Values(
        EndCase{"SynNeverAnswered", true, false, false, false, 0, kClient, kUtpErrorRetransmitLimit, UtpState::kFailed},
        EndCase{"DataNeverAcknowledged", false, false, true, false, 20000, kClient, kUtpErrorRetransmitLimit,
                UtpState::kFailed},
        EndCase{"AcceptorNeverHearsAgain", true, true, false, false, 0, kServer, kUtpErrorIdleTimeout,
                UtpState::kClosed},
        EndCase{"QuietConnectionStays", false, false, false, false, 0, kClient, 0, UtpState::kConnected},
        EndCase{"PeerResets", false, false, false, true, 0, kClient, kUtpErrorReset, UtpState::kFailed}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.m_szName); });

struct ZeroWindowCase {
    const char* m_szName;
    int64_t m_nResumeAfterUs;  // -1: the reader never comes back
};

class UtpZeroWindow : public ::testing::TestWithParam<ZeroWindowCase> {};

// A receiver that stops reading shuts its window: the sender stalls,
// sending only spaced probes, and its buffers stay bounded. When reading
// resumes the transfer completes; when it never does, the sender gives up
// after a bounded time.
TEST_P(UtpZeroWindow, StallsThenResumesOrGivesUp) {
    const ZeroWindowCase& c = GetParam();
    constexpr uint64_t kBulk = 1024 * 1024;
    constexpr uint32_t kReceiveBuffer = 64 * 1024;
    Link link(LinkProfile{20'000, 0, 0, 0, 0, 0}, 3);
    std::unique_ptr<App> server;
    link.m_fnAccepted = [&](UtpSocket& socket) {
        ASSERT_EQ(socket.SetOption(UtpSocket::kOptionReceiveBuffer, kReceiveBuffer), 0);
        server = std::make_unique<App>(socket, 0, 0, false, 9);
        server->m_bPaused = true;
    };
    App client(link.Client(), 9, kBulk, true, 0);
    link.Connect();

    // Let the window fill and shut, then watch the stall for 20 s.
    ASSERT_TRUE(link.RunUntil([&] { return server && link.Server()->Readable() + 1200 > kReceiveBuffer; },
                              30 * kSecond));
    ASSERT_TRUE(link.RunUntil([&] { return link.Client().PeerWindow() == 0; }, 5 * kSecond));
    size_t before = OfType(link, kClient, UtpType::kData).size();
    link.RunUntil([] { return false; }, 20 * kSecond);
    size_t probes = OfType(link, kClient, UtpType::kData).size() - before;
    EXPECT_LE(link.Server()->Readable(), kReceiveBuffer);
    EXPECT_LE(link.Client().MemoryUse(), link.Client().MemoryBound());
    EXPECT_GE(probes, 1u) << "no probe: a lost window update would stall for ever";
    EXPECT_LE(probes, 40u);
    EXPECT_EQ(link.Client().State(), UtpState::kConnected);

    if (c.m_nResumeAfterUs < 0) {
        ASSERT_TRUE(link.RunUntil([&] { return link.Client().State() == UtpState::kFailed; }, 60 * kSecond));
        EXPECT_EQ(link.Client().Error(), kUtpErrorWindowClosed);
        EXPECT_EQ(client.m_nError, kUtpErrorWindowClosed);
        EXPECT_LE(OfType(link, kClient, UtpType::kData).size() - before, 160u);
        return;
    }
    link.RunUntil([] { return false; }, c.m_nResumeAfterUs);
    server->Resume();
    ASSERT_TRUE(link.RunUntil([&] { return server->m_bEnd; }, 300 * kSecond))
        << "received " << server->m_nReceived << "; client " << UtpStateName(link.Client().State()) << " error "
        << link.Client().Error() << " sent " << client.m_nSent << " peer window " << link.Client().PeerWindow()
        << " in flight " << link.Client().BytesInFlight() << "; server " << UtpStateName(link.Server()->State())
        << " readable " << link.Server()->Readable();
    EXPECT_EQ(server->m_nReceived, kBulk);
    EXPECT_EQ(server->m_nFirstBad, -1);
    EXPECT_EQ(client.m_nError, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, UtpZeroWindow,
                         ::testing::Values(ZeroWindowCase{"Resumes", 10 * kSecond},
                                           ZeroWindowCase{"NeverReadsAgain", -1}),
                         [](const ::testing::TestParamInfo<ZeroWindowCase>& info) {
                             return std::string(info.param.m_szName);
                         });

}  // namespace
}  // namespace quarvel::utp_test
