// Two uTP endpoints on loopback, each on its own UDP port, carry streams
// between them while a stranger's socket throws garbage, guessed resets and
// SYN floods at one of them; and the fallback from uTP to TCP for a peer
// that does not speak uTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/network_thread.h"
#include "net/fallback_stream.h"
#include "net/tcp_stream.h"
#include "utp/utp_endpoint.h"
#include "utp/utp_packet.h"
#include "utp/utp_stream.h"

using namespace quarvel;
using namespace std::chrono_literals;

namespace {

// Reads everything a stream carries and writes what it is given; all on
// the engine thread.
class Pump : public StreamOwner {
public:
    explicit Pump(std::unique_ptr<Stream> stream) : m_pStream(std::move(stream)) { m_pStream->SetOwner(this); }
    ~Pump() override { m_pStream->SetOwner(nullptr); }
    void Send(std::string bytes, bool closeAfter) {
        m_strOut = std::move(bytes);
        m_bCloseAfter = closeAfter;
        Flush();
    }
    void OnStreamConnected(Stream*) override {
        m_bConnected = true;
        Flush();
        Drain();
    }
    void OnStreamReadable(Stream*) override { Drain(); }
    void OnStreamWritable(Stream*) override { Flush(); }
    void OnStreamError(Stream*, int32_t code) override { m_nError = code; }

    Stream& Get() { return *m_pStream; }
    std::string m_strIn;
    std::atomic<bool> m_bEnded{false};
    std::atomic<bool> m_bConnected{false};
    std::atomic<int32_t> m_nError{0};

private:
    void Drain() {
        // A budget per call, as the peer wire reads: the stream must call
        // again for the rest.
        for (size_t budget = 256 * 1024; budget > 0;) {
            char buffer[16384];
            size_t count = 0;
            int result = m_pStream->Read(buffer, sizeof buffer, count);
            if (result == Stream::kWouldBlock) return;
            if (result != Stream::kOk) {
                m_nError = m_pStream->GetError();
                return;
            }
            if (count == 0) {
                m_bEnded = true;
                return;
            }
            m_strIn.append(buffer, count);
            budget -= std::min(budget, count);
        }
    }
    void Flush() {
        while (m_nSent < m_strOut.size()) {
            size_t count = 0;
            int result = m_pStream->Write(m_strOut.data() + m_nSent, m_strOut.size() - m_nSent, count);
            if (result != Stream::kOk) return;
            m_nSent += count;
        }
        if (m_bCloseAfter && !m_strOut.empty()) {
            m_bCloseAfter = false;
            m_pStream->Close();
        }
    }
    std::unique_ptr<Stream> m_pStream;
    std::string m_strOut;
    size_t m_nSent = 0;
    bool m_bCloseAfter = false;
};

std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

std::string Sha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = 120s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Two endpoints on one engine thread: `a` dials, `b` accepts.
class EndpointRig {
public:
    EndpointRig() : m_control((m_thread.Start(), &m_thread)) {
        m_control.RunSync([this] {
            m_pA = std::make_shared<UtpEndpoint>(&m_thread);
            m_pB = std::make_shared<UtpEndpoint>(&m_thread);
            m_nErrors = m_pA->Bind(0) + m_pB->Bind(0);
            m_pB->SetAcceptor([this](std::unique_ptr<UtpStream> stream, const Endpoint&) {
                m_accepted.push_back(std::make_unique<Pump>(std::move(stream)));
                ++m_nAccepted;
            });
        });
    }
    ~EndpointRig() {
        m_control.RunSync([this] {
            m_dialled.clear();
            m_accepted.clear();
            m_pA.reset();
            m_pB.reset();
        });
        m_thread.Stop();
    }
    template <typename F>
    auto OnEngine(F fn) {
        decltype(fn()) result{};
        m_control.RunSync([&] { result = fn(); });
        return result;
    }
    // A stream from a to b, connecting.
    Pump* Dial() {
        return OnEngine([this] {
            auto stream = std::make_unique<UtpStream>(m_pA, Endpoint("127.0.0.1", m_pB->Port()));
            m_dialled.push_back(std::make_unique<Pump>(std::move(stream)));
            m_dialled.back()->Get().Connect();
            return m_dialled.back().get();
        });
    }
    // Sends `bytes` from a freshly dialled stream and checks b receives
    // them whole and sees the end after them.
    void Transfer(size_t size, uint32_t seed, const std::function<void()>& meanwhile = {}) {
        int before = m_nAccepted;
        Pump* client = Dial();
        std::string data = RandomBytes(size, seed);
        OnEngine([&] {
            client->Send(data, true);
            return 0;
        });
        if (meanwhile) meanwhile();
        ASSERT_TRUE(WaitUntil([&] { return m_nAccepted > before; })) << "never accepted";
        Pump* server = OnEngine([&] { return m_accepted[before].get(); });
        ASSERT_TRUE(WaitUntil([&] { return server->m_bEnded.load() || server->m_nError != 0; }))
            << OnEngine([&] { return server->m_strIn.size(); }) << " of " << size;
        EXPECT_EQ(server->m_nError.load(), 0);
        EXPECT_TRUE(OnEngine([&] { return Sha256(server->m_strIn) == Sha256(data); }));
    }

    NetworkThread m_thread;
    ClosureTarget m_control;
    std::shared_ptr<UtpEndpoint> m_pA;
    std::shared_ptr<UtpEndpoint> m_pB;
    std::vector<std::unique_ptr<Pump>> m_dialled;   // engine thread
    std::vector<std::unique_ptr<Pump>> m_accepted;  // engine thread
    std::atomic<int> m_nAccepted{0};
    int32_t m_nErrors = -1;
};

// A stranger's UDP socket on a loopback address other than the honest
// peers' 127.0.0.1, from its own port.
class Stranger {
public:
    explicit Stranger(uint32_t address = 0x7f000002) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(address);
        bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    ~Stranger() { close(m_fd); }
    void SendTo(uint16_t port, const std::vector<uint8_t>& datagram) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The next datagram, or an empty one after `seconds` without.
    std::vector<uint8_t> Receive(sockaddr_in& from, int seconds = 60) const {
        timeval timeout{seconds, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::vector<uint8_t> out(2048);
        socklen_t length = sizeof from;
        ssize_t got = recvfrom(m_fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }
    uint16_t Port() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }
    void SendTo(const sockaddr_in& to, const std::vector<uint8_t>& datagram) const {
        sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    int m_fd = -1;
};

std::vector<uint8_t> Header(UtpType type, uint16_t id, uint16_t seq, uint16_t ack) {
    UtpHeader header;
    header.m_nType = type;
    header.m_nConnId = id;
    header.m_nSeq = seq;
    header.m_nAck = ack;
    header.m_nWindow = 1 << 20;
    std::vector<uint8_t> out(kUtpHeaderSize + 64);
    out.resize(EncodeUtpHeader(header, nullptr, 0, out.data()));
    return out;
}

TEST(UtpEndpointTest, StreamsCarryBytesBothWaysAndEndAfterTheLastByte) {
    EndpointRig rig;
    ASSERT_EQ(rig.m_nErrors, 0);
    // Several connections at once between the same two ports: each has its
    // own id, and each carries its own bytes.
    for (uint32_t seed : {1u, 2u}) rig.Transfer(3 * 1024 * 1024 + 77, seed);
    // And back: the accepting side writes, the dialling side reads.
    Pump* client = rig.Dial();
    rig.OnEngine([&] {
        client->Send("hello", false);
        return 0;
    });
    ASSERT_TRUE(WaitUntil([&] { return rig.m_nAccepted == 3; }));
    std::string reply = RandomBytes(2 * 1024 * 1024, 9);
    rig.OnEngine([&] {
        rig.m_accepted[2]->Send(reply, true);
        return 0;
    });
    ASSERT_TRUE(WaitUntil([&] { return client->m_bEnded.load() || client->m_nError != 0; }));
    EXPECT_EQ(client->m_nError.load(), 0);
    EXPECT_TRUE(rig.OnEngine([&] { return Sha256(client->m_strIn) == Sha256(reply); }));
    EXPECT_EQ(rig.OnEngine([&] { return rig.m_accepted[2]->m_strIn; }), "hello");
}

// While a transfer runs, a stranger sends each kind of datagram many times:
// none reaches the connection, none makes the endpoint hold more than its
// bounds, and the transfer arrives whole.
TEST(UtpEndpointTest, StrangersDatagramsLeaveAConnectionAlone) {
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>(std::mt19937&)> make;
    };
    std::vector<Case> cases = {
        {"shorter than a header",
         [](std::mt19937& r) { return std::vector<uint8_t>(r() % kUtpHeaderSize, 0x41); }},
        {"another version", [](std::mt19937& r) {
             auto out = Header(UtpType::kData, static_cast<uint16_t>(r()), 0, 0);
             out[0] = 0x02;
             return out;
         }},
        {"an unknown type", [](std::mt19937& r) {
             auto out = Header(UtpType::kData, static_cast<uint16_t>(r()), 0, 0);
             out[0] = 0x71;
             return out;
         }},
        {"a reset with a guessed id",
         [](std::mt19937& r) {
             return Header(UtpType::kReset, static_cast<uint16_t>(r()), static_cast<uint16_t>(r()),
                           static_cast<uint16_t>(r()));
         }},
        {"data acking what was never sent",
         [](std::mt19937& r) {
             auto out = Header(UtpType::kData, static_cast<uint16_t>(r()), static_cast<uint16_t>(r()),
                               static_cast<uint16_t>(r()));
             out.resize(out.size() + 1000, 0x55);
             return out;
         }},
        {"SYNs from one port", [](std::mt19937& r) {
             return Header(UtpType::kSyn, static_cast<uint16_t>(r()), static_cast<uint16_t>(r()), 0);
         }},
    };
    EndpointRig rig;
    ASSERT_EQ(rig.m_nErrors, 0);
    uint16_t port = rig.OnEngine([&] { return rig.m_pB->Port(); });
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stranger stranger;
        rig.Transfer(1024 * 1024, 3, [&] {
            for (int i = 0; i < 3000; ++i) stranger.SendTo(port, c.make(random));
        });
        EXPECT_LE(rig.OnEngine([&] { return rig.m_pB->HalfOpenCount(); }), UtpEndpoint::kMaxHalfOpenPerAddress);
        EXPECT_LE(rig.OnEngine([&] { return rig.m_pB->SocketCount(); }), UtpEndpoint::kMaxHalfOpen);
    }
}

// A SYN flood from many ports and addresses fills the half-open table and
// no more; an honest peer that comes after it still gets in.
TEST(UtpEndpointTest, SynFloodIsBoundedAndAnHonestPeerStillGetsIn) {
    EndpointRig rig;
    ASSERT_EQ(rig.m_nErrors, 0);
    uint16_t port = rig.OnEngine([&] { return rig.m_pB->Port(); });
    std::vector<std::unique_ptr<Stranger>> flood;
    for (uint32_t i = 0; i < 400; ++i) flood.push_back(std::make_unique<Stranger>(0x7f000002 + i % 50));
    std::mt19937 random(11);
    for (int round = 0; round < 5; ++round)
        for (const auto& stranger : flood)
            stranger->SendTo(port, Header(UtpType::kSyn, static_cast<uint16_t>(random()), 1, 0));
    // Each SYN was answered (a STATE goes back) or refused: wait until the
    // endpoint has read them all.
    ASSERT_TRUE(WaitUntil([&] {
        auto stats = rig.OnEngine([&] { return rig.m_pB->GetStats(); });
        return stats.m_nDatagrams >= 2000;
    }));
    EXPECT_LE(rig.OnEngine([&] { return rig.m_pB->HalfOpenCount(); }), UtpEndpoint::kMaxHalfOpen);
    EXPECT_LE(rig.OnEngine([&] { return rig.m_pB->SocketCount(); }), UtpEndpoint::kMaxHalfOpen);
    EXPECT_GT(rig.OnEngine([&] { return rig.m_pB->GetStats().m_nHalfOpenEvicted; }), 0u);
    rig.Transfer(256 * 1024, 5);
    EXPECT_EQ(rig.m_nAccepted.load(), 1) << "no flooded socket was ever handed on";
}

// Our SYN's answer is lost: the SYN goes again under a new connection id
// (a peer that keeps a socket per SYN would otherwise route our packets to
// the stale one), and the answer to the repeat connects the stream.
TEST(UtpEndpointTest, ARepeatedSynTakesANewIdAndItsAnswerConnects) {
    EndpointRig rig;
    ASSERT_EQ(rig.m_nErrors, 0);
    Stranger peer(0x7f000001);
    std::unique_ptr<Pump> pump = rig.OnEngine([&] {
        auto owned = std::make_unique<Pump>(std::make_unique<UtpStream>(rig.m_pA, Endpoint("127.0.0.1", peer.Port())));
        owned->Get().Connect();
        return owned;
    });
    sockaddr_in from{};
    std::vector<uint8_t> first = peer.Receive(from);
    std::vector<uint8_t> second = peer.Receive(from);
    ASSERT_GE(first.size(), kUtpHeaderSize);
    ASSERT_GE(second.size(), kUtpHeaderSize);
    EXPECT_EQ(first[0] >> 4, static_cast<int>(UtpType::kSyn));
    EXPECT_EQ(second[0] >> 4, static_cast<int>(UtpType::kSyn));
    uint16_t firstId = static_cast<uint16_t>(first[2] << 8 | first[3]);
    uint16_t secondId = static_cast<uint16_t>(second[2] << 8 | second[3]);
    uint16_t seq = static_cast<uint16_t>(second[16] << 8 | second[17]);
    EXPECT_NE(firstId, secondId);
    // The late answer to the first SYN goes nowhere; the answer to the second connects.
    peer.SendTo(from, Header(UtpType::kState, firstId, 100, static_cast<uint16_t>(first[16] << 8 | first[17])));
    peer.SendTo(from, Header(UtpType::kState, secondId, 200, seq));
    ASSERT_TRUE(WaitUntil([&] { return pump->m_bConnected.load() || pump->m_nError != 0; }));
    EXPECT_EQ(pump->m_nError.load(), 0);
    rig.OnEngine([&] {
        pump.reset();
        return 0;
    });
}

// A TCP listener on a port where UDP is either closed (the kernel answers
// with an ICMP report) or taken by a socket that never answers: the
// fallback stream ends up on TCP either way and carries the bytes.
TEST(UtpEndpointTest, FallbackReachesATcpOnlyPeer) {
    struct Case {
        const char* what;
        bool silentUdp;
        int64_t boundMs;  // ICMP must not need the bound: it is far beyond the wait
    };
    std::vector<Case> cases = {
        {"nothing on UDP", false, 600000},
        {"a silent UDP socket", true, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        socklen_t length = sizeof local;
        getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
        uint16_t port = ntohs(local.sin_port);
        int silent = -1;
        if (c.silentUdp) {
            silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        }
        EndpointRig rig;
        ASSERT_EQ(rig.m_nErrors, 0);
        FallbackStream* fallback = nullptr;
        std::unique_ptr<Pump> pump = rig.OnEngine([&] {
            Endpoint remote("127.0.0.1", port);
            auto stream = std::make_unique<FallbackStream>(
                &rig.m_thread, std::make_unique<UtpStream>(rig.m_pA, remote), c.boundMs,
                [&rig, remote] { return std::make_unique<TcpStream>(&rig.m_thread, remote); });
            fallback = stream.get();
            auto owned = std::make_unique<Pump>(std::move(stream));
            owned->Get().Connect();
            owned->Send("over tcp", false);
            return owned;
        });
        ASSERT_TRUE(WaitUntil([&] { return pump->m_bConnected.load() || pump->m_nError != 0; }, 60s));
        EXPECT_EQ(pump->m_nError.load(), 0);
        EXPECT_TRUE(rig.OnEngine([&] { return fallback->UsedFallback(); }));
        int accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        char buffer[8] = {};
        EXPECT_EQ(recv(accepted, buffer, sizeof buffer, MSG_WAITALL), 8);
        EXPECT_EQ(std::string(buffer, 8), "over tcp");
        close(accepted);
        rig.OnEngine([&] {
            pump.reset();
            return 0;
        });
        if (silent >= 0) close(silent);
        close(listener);
    }
}

}  // namespace
