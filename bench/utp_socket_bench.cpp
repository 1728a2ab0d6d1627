// One uTP connection over a real UDP socket, with nothing above it: no
// endpoint, no BitTorrent. The sender writes BYTES of a fixed pattern and
// closes; the receiver accepts the first SYN, reads to the end of the stream
// and checks every byte. Both print a line a second, so the socket's own
// behaviour on a link (bench/utp_link_lib.sh) can be seen apart from the
// rest of the program:
//   utp_socket_bench recv LOCAL_IP PORT
//       "t=S got=MiB rate=Mbit/s", then "DONE bytes=N ok=1|0 seconds=S"
//   utp_socket_bench send LOCAL_IP PORT PEER_IP PEER_PORT BYTES
//       "t=S acked=MiB rate=Mbit/s cwnd=B flight=B rto=ms rexmit=N fast=N timeouts=N cuts=N",
//       then "DONE bytes=N seconds=S" once the FIN is acknowledged
// Exit status 0 when the stream went through whole (and, receiving, matched).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "utp/utp_packet.h"
#include "utp/utp_socket.h"

namespace {

using quarvel::UtpSocket;
using quarvel::UtpState;

// Returns monotonic time in microseconds, the clock handed to the socket; for example, 3 s and
// 250,000 ns gives 3,000,250.
int64_t NowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// Each byte depends only on its stream position, so the receiver checks any byte without keeping
// the sent data.
uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// A bad IPv4 text ends the process with status 2. The port goes through atoi, so a non-number
// becomes 0.
sockaddr_in Address(const char* ip, const char* port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    if (inet_pton(AF_INET, ip, &address.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", ip);
        std::exit(2);
    }
    return address;
}

// One end of the connection. It owns the uTP socket, moves pattern bytes on each callback and
// keeps the progress used by the status lines and the final verdict.
class Pipe : public quarvel::UtpSocketListener {
public:
    Pipe(int fd, bool sending, uint64_t total) : m_nTotal(total), m_nFd(fd), m_bSending(sending) {}

    // Outgoing packets go by sendto to m_peer, so m_peer must be set before Make. incoming is true
    // for the receiver's socket, which is built on a SYN.
    void Make(bool incoming) {
        UtpSocket::Hooks hooks;
        hooks.m_fnSend = [this](const uint8_t* data, size_t length) {
            sendto(m_nFd, data, length, 0, reinterpret_cast<const sockaddr*>(&m_peer), sizeof m_peer);
        };
        hooks.m_fnNowUs = NowUs;
        m_socket = std::make_unique<UtpSocket>(std::move(hooks), incoming);
        m_socket->SetListener(this);
    }

    // The sender sets this from the command line; the receiver sets it from the first SYN's
    // source.
    sockaddr_in m_peer{};
    std::unique_ptr<UtpSocket> m_socket;
    // Counts the bytes Write accepted, not the bytes acknowledged.
    uint64_t m_nWritten = 0;
    uint64_t m_nRead = 0;
    bool m_bMatches = true;
    bool m_bEnded = false;
    // Guards Close so repeated Pumps call it at most once.
    bool m_bClosing = false;

    // Moves as much data as the socket takes right now. It is called from every callback and once
    // per main-loop pass, and does nothing until a socket exists.
    void Pump() {
        if (!m_socket) return;
        if (m_bSending) {
            uint8_t chunk[16384];
            // Each chunk is regenerated from m_nWritten, so a partial Write skips nothing. For
            // example, if 10000 of 16384 bytes are taken, the next chunk starts at byte 10000.
            while (m_nWritten < m_nTotal) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, m_nTotal - m_nWritten));
                for (size_t i = 0; i < n; ++i) chunk[i] = PatternByte(m_nWritten + i);
                int32_t taken = m_socket->Write(chunk, n);
                // A return of 0 or less means no room now; writing resumes on OnUtpWritable or the
                // next loop pass.
                if (taken <= 0) return;
                m_nWritten += static_cast<uint64_t>(taken);
            }
            // Close is issued right after the last pattern byte is accepted.
            if (!m_bClosing) {
                m_bClosing = true;
                m_socket->Close();
            }
        } else {
            uint8_t buffer[65536];
            for (;;) {
                int32_t n = m_socket->Read(buffer, sizeof buffer);
                // A read of 0 marks the end of the stream, and the receiver closes its own side in
                // turn; a negative read means no data for now.
                if (n == 0) {
                    m_bEnded = true;
                    if (!m_bClosing) {
                        m_bClosing = true;
                        m_socket->Close();
                    }
                    return;
                }
                if (n < 0) return;
                // Comparison stops at the first mismatch, but bytes are still counted.
                for (int32_t i = 0; i < n && m_bMatches; ++i) m_bMatches = buffer[i] == PatternByte(m_nRead + i);
                m_nRead += static_cast<uint64_t>(n);
            }
        }
    }

    void OnUtpConnected(UtpSocket&) override { Pump(); }
    void OnUtpReadable(UtpSocket&) override { Pump(); }
    void OnUtpWritable(UtpSocket&) override { Pump(); }
    // Errors are only printed; the main loop notices failure through State.
    void OnUtpError(UtpSocket&, int32_t code) override { std::printf("ERROR %d\n", code); }

    const uint64_t m_nTotal;

private:
    int m_nFd;
    bool m_bSending;
};

}  // namespace

int main(int argc, char** argv) {
    // send needs six arguments and recv needs three; anything else prints usage and exits with 2.
    bool sending = argc == 7 && std::strcmp(argv[1], "send") == 0;
    if (!sending && !(argc == 4 && std::strcmp(argv[1], "recv") == 0)) {
        std::fprintf(stderr, "usage: %s recv LOCAL_IP PORT | send LOCAL_IP PORT PEER_IP PEER_PORT BYTES\n", argv[0]);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Asks the kernel for 4 MiB receive and send buffers.
    int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in local = Address(argv[2], argv[3]);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        return 2;
    }
    Pipe pipe(fd, sending, sending ? std::strtoull(argv[6], nullptr, 10) : 0);
    if (sending) {
        pipe.m_peer = Address(argv[4], argv[5]);
        // The sender's socket is outgoing and connects with a random 16-bit id from /dev/urandom;
        // if that read fails, the program exits with 2.
        pipe.Make(false);
        uint16_t id = 0;
        std::FILE* random = std::fopen("/dev/urandom", "rb");
        if (!random || std::fread(&id, sizeof id, 1, random) != 1) return 2;
        std::fclose(random);
        pipe.m_socket->Connect(id);
    }

    const int64_t start = NowUs();
    int64_t nextTick = start + UtpSocket::kTickIntervalUs;
    int64_t nextLine = start + 1'000'000;
    uint64_t lastBytes = 0;
    uint8_t datagram[quarvel::kUtpMaxDatagram];
    for (;;) {
        int64_t now = NowUs();
        // The loop ends once the socket has failed or closed. The receiver has no socket until a
        // SYN arrives.
        if (pipe.m_socket) {
            UtpState state = pipe.m_socket->State();
            if (state == UtpState::kFailed || state == UtpState::kClosed) break;
        }
        // Someone who never comes, or a stream that stalls for good.
        if (now - start > 3600'000'000LL) break;
        pollfd p{fd, POLLIN, 0};
        // Sleeps in whole milliseconds until the next tick or status line, whichever comes first.
        // For example, 2,500 µs left gives a 2 ms wait, and a deadline already past gives 0.
        int wait = static_cast<int>(std::max<int64_t>(0, std::min(nextTick, nextLine) - now) / 1000);
        poll(&p, 1, wait);
        bool any = false;
        // Drains at most 512 datagrams per wake so ticks and status lines keep running under a
        // flood. recvfrom on the nonblocking socket fails once the queue is empty.
        for (int i = 0; i < 512; ++i) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) break;
            // Before a socket exists, anything that is not a valid SYN is dropped. The first SYN's
            // source becomes the peer, and the socket is built before that SYN is processed.
            if (!pipe.m_socket) {
                quarvel::UtpPacket packet;
                if (quarvel::ParseUtpPacket(datagram, static_cast<size_t>(n), packet) != quarvel::UtpParseResult::kOk ||
                    packet.m_header.m_nType != quarvel::UtpType::kSyn)
                    continue;
                pipe.m_peer = from;
                pipe.Make(true);
            } else if (from.sin_addr.s_addr != pipe.m_peer.sin_addr.s_addr || from.sin_port != pipe.m_peer.sin_port) {
                continue;
            }
            pipe.m_socket->ProcessPacket(datagram, static_cast<size_t>(n));
            any = true;
        }
        // Sends one ack flush per batch rather than one per packet.
        if (any) pipe.m_socket->FlushAck();
        now = NowUs();
        if (now >= nextTick) {
            nextTick += UtpSocket::kTickIntervalUs;
            // If the loop fell more than one interval behind, ticks restart from now instead of
            // running back to back to catch up.
            if (nextTick < now) nextTick = now + UtpSocket::kTickIntervalUs;
            if (pipe.m_socket) pipe.m_socket->Tick();
        }
        pipe.Pump();
        if (now >= nextLine) {
            nextLine += 1'000'000;
            double t = static_cast<double>(now - start) / 1e6;
            if (sending && pipe.m_socket) {
                UtpSocket& s = *pipe.m_socket;
                // Acked bytes are estimated as written minus in flight, clamped at zero; for
                // example, 10 MiB written with 1 MiB in flight prints acked=9.0.
                uint64_t acked = pipe.m_nWritten - std::min<uint64_t>(pipe.m_nWritten, s.BytesInFlight());
                UtpSocket::Stats st = s.GetStats();
                // The rate is megabits in the last second; for example, 1,250,000 more bytes than
                // the previous line prints rate=10.00.
                std::printf("t=%.0f acked=%.1f rate=%.2f cwnd=%u flight=%u rto=%lld rexmit=%llu fast=%llu "
                            "timeouts=%llu cuts=%u\n",
                            t, acked / 1048576.0, (acked - lastBytes) * 8 / 1e6, s.CongestionWindow(),
                            s.BytesInFlight(), static_cast<long long>(s.RetransmitTimeoutUs() / 1000),
                            static_cast<unsigned long long>(st.m_nRetransmits),
                            static_cast<unsigned long long>(st.m_nFastRetransmits),
                            static_cast<unsigned long long>(st.m_nTimeouts), st.m_nWindowCuts);
                lastBytes = acked;
            } else if (!sending) {
                std::printf("t=%.0f got=%.1f rate=%.2f\n", t, pipe.m_nRead / 1048576.0,
                            (pipe.m_nRead - lastBytes) * 8 / 1e6);
                lastBytes = pipe.m_nRead;
            }
            std::fflush(stdout);
        }
    }
    double seconds = static_cast<double>(NowUs() - start) / 1e6;
    // A run counts as whole only if a socket existed and did not fail, so a receiver that never
    // saw a SYN exits with 1.
    bool whole = pipe.m_socket && pipe.m_socket->State() != UtpState::kFailed;
    if (sending) {
        // The sender also needs every byte accepted and the socket in the closed state.
        whole = whole && pipe.m_nWritten == pipe.m_nTotal && pipe.m_socket->State() == UtpState::kClosed;
        std::printf("DONE bytes=%llu seconds=%.2f\n", static_cast<unsigned long long>(pipe.m_nWritten), seconds);
    } else {
        // The receiver also needs the end of the stream and every byte to match.
        whole = whole && pipe.m_bEnded && pipe.m_bMatches;
        std::printf("DONE bytes=%llu ok=%d seconds=%.2f\n", static_cast<unsigned long long>(pipe.m_nRead),
                    pipe.m_bMatches ? 1 : 0, seconds);
    }
    close(fd);
    return whole ? 0 : 1;
}
