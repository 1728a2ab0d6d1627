// Two uTP sockets over a simulated path on a virtual clock: one-way delay,
// jitter (which reorders), loss, duplication and an optional bottleneck with
// a drop-tail queue, all drawn from a seeded generator so every run is the
// same. The accepting socket is made on the first SYN, as the endpoint does.
// Nothing here is timed against the wall clock.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "utp/utp_packet.h"
#include "utp/utp_socket.h"

namespace quarvel::utp_test {

// splitmix64: the test's only source of chance.
class Random {
public:
    explicit Random(uint64_t seed) : m_nState(seed) {}
    uint64_t Next() {
        uint64_t z = (m_nState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double Uniform() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
    void Fill(uint8_t* out, size_t length) {
        for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(Next());
    }

private:
    uint64_t m_nState;
};

// The bytes of a test stream: byte i depends on the seed and i only.
inline uint8_t PatternByte(uint64_t seed, uint64_t i) {
    uint64_t z = seed * 0x9E3779B97F4A7C15ull + (i >> 3);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint8_t>((z ^ (z >> 31)) >> (8 * (i & 7)));
}

struct LinkProfile {
    int64_t m_nDelayUs = 20'000;  // one way
    int64_t m_nJitterUs = 0;      // extra delay, uniform in [0, jitter): reorders packets
    double m_dLoss = 0;
    double m_dDuplicate = 0;
    uint64_t m_nRateBytesPerSec = 0;  // 0: no bottleneck
    size_t m_nQueueBytes = 0;         // the bottleneck's queue (drop tail)
};

enum Side : int { kClient = 0, kServer = 1 };

class Link {
public:
    // Decides the fate of one datagram sent by `from`: true drops it. Runs
    // before the profile's own loss.
    std::function<bool(Side from, const UtpPacket& packet)> m_fnDrop;
    // Extra delay for one datagram (scripted reordering).
    std::function<int64_t(Side from, const UtpPacket& packet)> m_fnExtraDelay;
    // Called with each datagram just before `to` processes it.
    std::function<void(Side to, const UtpPacket& packet)> m_fnDelivering;
    // Called when the accepting socket is made, before it sees the SYN.
    std::function<void(UtpSocket& server)> m_fnAccepted;

    Link(LinkProfile profile, uint64_t seed) : m_profile(profile), m_random(seed) {
        m_pClient = std::make_unique<UtpSocket>(HooksFor(kClient), false);
    }

    UtpSocket& Client() { return *m_pClient; }
    UtpSocket* Server() { return m_pServer.get(); }
    UtpSocket* SocketOf(Side side) { return side == kClient ? m_pClient.get() : m_pServer.get(); }
    int64_t Now() const { return m_nNowUs; }
    Random& Rng() { return m_random; }

    // Connects the client with a receive id drawn from the link's generator.
    void Connect() { ASSERT_EQ(m_pClient->Connect(static_cast<uint16_t>(m_random.Next())), 0); }

    // A datagram from outside the path, delivered to `to` now.
    int32_t Inject(Side to, const std::vector<uint8_t>& bytes) {
        UtpSocket* socket = SocketOf(to);
        if (!socket) return 0;
        int32_t result = socket->ProcessPacket(bytes.data(), bytes.size());
        socket->FlushAck();
        return result;
    }

    // Runs the path until `done` holds or `limitUs` of virtual time passed;
    // `each` runs after every step (hostile injections, checks).
    bool RunUntil(const std::function<bool()>& done, int64_t limitUs, const std::function<void()>& each = {}) {
        int64_t end = m_nNowUs + limitUs;
        while (!done()) {
            int64_t next = m_nNextTickUs;
            if (!m_mapInFlight.empty()) next = std::min(next, m_mapInFlight.begin()->first.first);
            if (next > end) return false;
            m_nNowUs = next;
            bool touched[2] = {false, false};
            while (!m_mapInFlight.empty() && m_mapInFlight.begin()->first.first == m_nNowUs) {
                Datagram datagram = std::move(m_mapInFlight.begin()->second);
                m_mapInFlight.erase(m_mapInFlight.begin());
                Deliver(datagram);
                touched[datagram.m_nTo] = true;
            }
            for (int side = 0; side < 2; ++side)
                if (touched[side] && SocketOf(Side(side))) SocketOf(Side(side))->FlushAck();
            if (m_nNowUs == m_nNextTickUs) {
                m_nNextTickUs += UtpSocket::kTickIntervalUs;
                m_pClient->Tick();
                if (m_pServer) m_pServer->Tick();
            }
            if (each) each();
        }
        return true;
    }

    // Every datagram the path carried (before loss), as parsed.
    struct Seen {
        Side m_nFrom;
        int64_t m_nAtUs;
        UtpPacket m_packet;  // pointers are cleared; sizes kept
        size_t m_nSize;
    };
    const std::vector<Seen>& Carried() const { return m_vecSeen; }
    // The longest time a datagram waited in the bottleneck queue.
    int64_t PeakQueueDelayUs() const { return m_nPeakQueueUs; }
    uint64_t QueueDrops() const { return m_nQueueDrops; }

private:
    struct Datagram {
        Side m_nTo;
        std::vector<uint8_t> m_bytes;
    };

    UtpSocket::Hooks HooksFor(Side side) {
        UtpSocket::Hooks hooks;
        hooks.m_fnSend = [this, side](const uint8_t* data, size_t length) { Send(side, data, length); };
        // The two ends' clocks are unrelated, and the client's 32-bit
        // microsecond stamps wrap a second or so into the run.
        int64_t offset = side == kClient ? 0 : 987'654'321;
        hooks.m_fnNowUs = [this, offset] { return m_nNowUs + offset; };
        hooks.m_fnRandom = [this](uint8_t* out, size_t length) { m_random.Fill(out, length); };
        return hooks;
    }

    void Send(Side from, const uint8_t* data, size_t length) {
        UtpPacket packet;
        EXPECT_EQ(ParseUtpPacket(data, length, packet), UtpParseResult::kOk) << "the socket sent a bad packet";
        EXPECT_LE(length, kUtpMaxDatagram);
        Seen seen{from, m_nNowUs, packet, length};
        seen.m_packet.m_pSack = seen.m_packet.m_pPayload = nullptr;
        m_vecSeen.push_back(seen);
        if (m_fnDrop && m_fnDrop(from, packet)) return;
        if (m_random.Uniform() < m_profile.m_dLoss) return;
        int64_t depart = m_nNowUs;
        if (m_profile.m_nRateBytesPerSec > 0) {
            int64_t& freeAt = m_arrLinkFreeUs[from];
            int64_t start = std::max(freeAt, m_nNowUs);
            size_t backlog = static_cast<size_t>((start - m_nNowUs) * int64_t(m_profile.m_nRateBytesPerSec) / 1'000'000);
            if (backlog + length > m_profile.m_nQueueBytes) {
                ++m_nQueueDrops;
                return;
            }
            m_nPeakQueueUs = std::max(m_nPeakQueueUs, start - m_nNowUs);
            freeAt = start + static_cast<int64_t>(length) * 1'000'000 / int64_t(m_profile.m_nRateBytesPerSec);
            depart = freeAt;
        }
        int copies = m_random.Uniform() < m_profile.m_dDuplicate ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            int64_t at = depart + m_profile.m_nDelayUs;
            if (m_profile.m_nJitterUs > 0) at += static_cast<int64_t>(m_random.Next() % uint64_t(m_profile.m_nJitterUs));
            if (m_fnExtraDelay) at += m_fnExtraDelay(from, packet);
            Side to = from == kClient ? kServer : kClient;
            m_mapInFlight.emplace(std::make_pair(at, m_nOrder++), Datagram{to, std::vector<uint8_t>(data, data + length)});
        }
    }

    void Deliver(const Datagram& datagram) {
        if (datagram.m_nTo == kServer && !m_pServer) {
            UtpPacket packet;
            if (ParseUtpPacket(datagram.m_bytes.data(), datagram.m_bytes.size(), packet) != UtpParseResult::kOk ||
                packet.m_header.m_nType != UtpType::kSyn)
                return;
            m_pServer = std::make_unique<UtpSocket>(HooksFor(kServer), true);
            if (m_fnAccepted) m_fnAccepted(*m_pServer);
        }
        if (m_fnDelivering) {
            UtpPacket packet;
            if (ParseUtpPacket(datagram.m_bytes.data(), datagram.m_bytes.size(), packet) == UtpParseResult::kOk)
                m_fnDelivering(datagram.m_nTo, packet);
        }
        SocketOf(datagram.m_nTo)->ProcessPacket(datagram.m_bytes.data(), datagram.m_bytes.size());
    }

    LinkProfile m_profile;
    Random m_random;
    int64_t m_nNowUs = 4'293'000'000;
    int64_t m_nNextTickUs = 4'293'000'000;
    uint64_t m_nOrder = 0;
    int64_t m_arrLinkFreeUs[2] = {0, 0};
    int64_t m_nPeakQueueUs = 0;
    uint64_t m_nQueueDrops = 0;
    std::map<std::pair<int64_t, uint64_t>, Datagram> m_mapInFlight;
    std::vector<Seen> m_vecSeen;
    std::unique_ptr<UtpSocket> m_pClient;
    std::unique_ptr<UtpSocket> m_pServer;
};

// One end's application, driven only by the socket's notifications: writes
// `outTotal` bytes of the pattern `outSeed` as fast as the socket takes
// them, and reads everything that comes, checking it against `inSeed`.
// Closes once it has written everything (when `closeWhenWritten`) or once
// it has read to the end of the stream.
class App : public UtpSocketListener {
public:
    App(UtpSocket& socket, uint64_t outSeed, uint64_t outTotal, bool closeWhenWritten, uint64_t inSeed)
        : m_socket(socket), m_nOutSeed(outSeed), m_nOutTotal(outTotal), m_bCloseWhenWritten(closeWhenWritten),
          m_nInSeed(inSeed) {
        socket.SetListener(this);
    }

    void Pump() {
        uint8_t chunk[16 * 1024];
        while (m_nSent < m_nOutTotal && !m_bClosed) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, m_nOutTotal - m_nSent));
            for (size_t i = 0; i < n; ++i) chunk[i] = PatternByte(m_nOutSeed, m_nSent + i);
            int32_t taken = m_socket.Write(chunk, n);
            if (taken <= 0) {
                if (taken != kUtpWouldBlock) m_nError = taken;
                return;
            }
            m_nSent += static_cast<uint64_t>(taken);
        }
        if (m_nSent == m_nOutTotal && m_bCloseWhenWritten) CloseOnce();
    }
    void Drain() {
        uint8_t buffer[7000];  // not a multiple of the packet size
        while (!m_bPaused && !m_bEnd && !m_bClosed) {
            int32_t n = m_socket.Read(buffer, sizeof buffer);
            if (n == kUtpWouldBlock) return;
            if (n == 0) {
                m_bEnd = true;
                CloseOnce();
                return;
            }
            if (n < 0) {
                m_nError = n;
                return;
            }
            for (int32_t i = 0; i < n; ++i) {
                if (buffer[i] != PatternByte(m_nInSeed, m_nReceived + uint64_t(i)) && m_nFirstBad < 0)
                    m_nFirstBad = static_cast<int64_t>(m_nReceived) + i;
            }
            m_nReceived += static_cast<uint64_t>(n);
        }
    }
    void Resume() {
        m_bPaused = false;
        Drain();
    }
    void CloseOnce() {
        if (m_bClosed) return;
        m_bClosed = true;
        m_socket.Close();
    }

    void OnUtpConnected(UtpSocket&) override {
        ++m_nConnected;
        Pump();
        Drain();
    }
    void OnUtpReadable(UtpSocket&) override { Drain(); }
    void OnUtpWritable(UtpSocket&) override { Pump(); }
    void OnUtpError(UtpSocket&, int32_t code) override { m_nError = code; }

    UtpSocket& m_socket;
    uint64_t m_nOutSeed;
    uint64_t m_nOutTotal;
    bool m_bCloseWhenWritten;
    uint64_t m_nInSeed;
    uint64_t m_nSent = 0;
    uint64_t m_nReceived = 0;
    int64_t m_nFirstBad = -1;
    bool m_bEnd = false;
    bool m_bPaused = false;
    bool m_bClosed = false;
    int m_nConnected = 0;
    int32_t m_nError = 0;
};

}  // namespace quarvel::utp_test
