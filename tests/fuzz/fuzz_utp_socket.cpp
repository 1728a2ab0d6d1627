// A uTP socket fed whatever a peer could send, with the clock moving.
// Input: one byte choosing the socket (bit 0: accepting, else connecting;
// bit 1: acknowledge every packet), then frames of one operation byte:
//   0x80 | n   the clock moves n * 10 ms and the socket ticks
//   0x40       the owner writes up to 5000 bytes
//   0x20       the owner reads up to 3000 bytes
//   0x10       the owner closes
//   otherwise  a datagram follows: two bytes of length, then the bytes;
//              bit 0 sets its connection id to the one the socket receives
//              on (an accepting socket's first datagram is made its SYN),
//              bit 1 sets its ack to one of the last numbers the socket
//              sent, so forged packets reach the deeper paths.
// Everything the socket sends must parse and fit a datagram; its memory must
// stay within its bound, its counters consistent and its results in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utp/utp_packet.h"
#include "utp/utp_socket.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quarvel;
    if (size < 1) return 0;
    int64_t now = 4'294'000'000;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint16_t lastSent = 0;
    bool sentAny = false;
    UtpSocket::Hooks hooks;
    hooks.m_fnNowUs = [&] { return now; };
    hooks.m_fnRandom = [&](uint8_t* out, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            out[i] = static_cast<uint8_t>(state);
        }
    };
    hooks.m_fnSend = [&](const uint8_t* bytes, size_t length) {
        Check(length <= kUtpMaxDatagram);
        UtpPacket packet;
        Check(ParseUtpPacket(bytes, length, packet) == UtpParseResult::kOk);
        Check(packet.m_nPayload <= kUtpMaxPayload && packet.m_nSackBytes <= kUtpMaxSackBytes);
        // A STATE carries the next number without using it.
        lastSent = packet.m_header.m_nType == UtpType::kState ? static_cast<uint16_t>(packet.m_header.m_nSeq - 1)
                                                               : packet.m_header.m_nSeq;
        sentAny = true;
    };
    bool incoming = data[0] & 1;
    UtpSocket socket(hooks, incoming);
    if (data[0] & 2) socket.SetOption(UtpSocket::kOptionAckEveryPacket, 1);
    socket.SetOption(UtpSocket::kOptionReceiveBuffer, 64 * 1024);
    if (!incoming) Check(socket.Connect(0x1234) == 0);
    bool first = true;
    uint64_t written = 0;
    std::vector<uint8_t> buffer(5000, 0xA5);

    for (size_t at = 1; at < size;) {
        uint8_t op = data[at++];
        if (op & 0x80) {
            now += int64_t(op & 0x7F) * 10'000;
            socket.Tick();
        } else if (op & 0x40) {
            int32_t n = socket.Write(buffer.data(), 1 + written % 5000);
            Check(n == kUtpWouldBlock || n > 0 || n <= kUtpErrorNotNew);
            if (n > 0) written += uint64_t(n);
        } else if (op & 0x20) {
            int32_t n = socket.Read(buffer.data(), 3000);
            Check(n <= 3000 && (n >= kUtpWouldBlock || n <= kUtpErrorNotNew));
        } else if (op & 0x10) {
            socket.Close();
        } else {
            if (size - at < 2) break;
            size_t length = size_t(data[at]) << 8 | data[at + 1];
            at += 2;
            length = std::min(length, size - at);
            std::vector<uint8_t> datagram(data + at, data + at + length);
            at += length;
            if (datagram.size() >= kUtpHeaderSize) {
                if (incoming && first) {
                    datagram[0] = static_cast<uint8_t>(static_cast<uint8_t>(UtpType::kSyn) << 4 | kUtpVersion);
                } else if (op & 1) {
                    uint16_t id = socket.ReceiveId();
                    datagram[2] = static_cast<uint8_t>(id >> 8);
                    datagram[3] = static_cast<uint8_t>(id);
                }
                if ((op & 2) && sentAny) {
                    uint16_t ack = static_cast<uint16_t>(lastSent - (op >> 2 & 3));
                    datagram[18] = static_cast<uint8_t>(ack >> 8);
                    datagram[19] = static_cast<uint8_t>(ack);
                }
                first = false;
            }
            int32_t result = socket.ProcessPacket(datagram.data(), datagram.size());
            Check(result == 0 || result == -1);
            socket.FlushAck();
        }
        Check(socket.MemoryUse() <= socket.MemoryBound());
        Check(socket.BytesInFlight() <= UtpSocket::kDefaultBuffer + kUtpMaxPayload);
        Check(socket.CongestionWindow() >= UtpSocket::kDefaultPacketSize &&
              socket.CongestionWindow() <= UtpLedbat::kMaxWindow);
        Check(socket.Readable() <= 2 * 64 * 1024);
        Check(static_cast<int>(socket.State()) <= static_cast<int>(UtpState::kFailed));
        if (socket.State() == UtpState::kFailed) Check(socket.Error() != 0);
    }
    return 0;
}
