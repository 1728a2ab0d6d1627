#pragma once
#include <cstddef>
#include <cstdint>

namespace quarvel {

// uTP on the wire (BEP 29, version 1). Every multi-byte field is big-endian.
//
//   0  type << 4 | version     1  first extension type     2  connection id
//   4  timestamp (µs)          8  timestamp difference (µs)
//  12  window size (bytes)    16  sequence number         18  ack number
//
// then the extension chain (each: next type, length, `length` bytes), then
// the payload.
enum class UtpType : uint8_t { kData = 0, kFin = 1, kState = 2, kReset = 3, kSyn = 4 };

constexpr uint8_t kUtpVersion = 1;
constexpr size_t kUtpHeaderSize = 20;
constexpr uint8_t kUtpExtensionSack = 1;
// The largest selective-ack bitmap we send: 800 packets past the gap. Larger
// received ones are read (only the bits naming packets we hold count).
constexpr size_t kUtpMaxSackBytes = 100;
// Header, a full selective ack and the largest payload: fits a 1500-byte
// Ethernet frame after IPv4 and UDP (1472).
constexpr size_t kUtpMaxPayload = 1332;
constexpr size_t kUtpMaxDatagram = kUtpHeaderSize + 2 + kUtpMaxSackBytes + kUtpMaxPayload;

// Circular order of 16-bit sequence numbers: a is after b when a - b, taken
// as a signed 16-bit value, is positive (65535 is before 0).
inline bool UtpSeqAfter(uint16_t a, uint16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0;
}
inline bool UtpSeqBefore(uint16_t a, uint16_t b) { return UtpSeqAfter(b, a); }

struct UtpHeader {
    UtpType m_nType = UtpType::kData;
    uint16_t m_nConnId = 0;
    uint32_t m_nTimestampUs = 0;
    uint32_t m_nTimestampDiffUs = 0;
    uint32_t m_nWindow = 0;
    uint16_t m_nSeq = 0;
    uint16_t m_nAck = 0;

    bool operator==(const UtpHeader&) const = default;
};

// A parsed datagram; the pointers point into the bytes that were parsed.
struct UtpPacket {
    UtpHeader m_header;
    // Selective-ack bitmap (the first one in the chain), or null. Bit i (byte
    // i / 8, bit i % 8 from the least significant) stands for ack + 2 + i.
    const uint8_t* m_pSack = nullptr;
    size_t m_nSackBytes = 0;
    const uint8_t* m_pPayload = nullptr;
    size_t m_nPayload = 0;
};

enum class UtpParseResult : uint8_t {
    kOk,
    kShort,         // fewer bytes than the header
    kBadVersion,    // not version 1
    kBadType,       // type above 4
    kBadExtension,  // an extension (or its length byte) runs past the datagram
    kBadSack,       // a selective-ack bitmap of 0 bytes
};

// Reads one datagram. Bounded by `length` whatever the bytes say; unknown
// extensions are skipped.
UtpParseResult ParseUtpPacket(const uint8_t* data, size_t length, UtpPacket& out);

// Writes the header and, when `sackBytes` > 0 (a multiple of 4, at most
// kUtpMaxSackBytes), the selective-ack extension into `out`, which has room
// for kUtpHeaderSize + 2 + kUtpMaxSackBytes bytes. Returns the bytes written.
size_t EncodeUtpHeader(const UtpHeader& header, const uint8_t* sack, size_t sackBytes, uint8_t* out);

}  // namespace quarvel
