#include "utp/utp_packet.h"

#include <cstring>

namespace quarvel {

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

UtpParseResult ParseUtpPacket(const uint8_t* data, size_t length, UtpPacket& out) {
    out = UtpPacket{};
    if (length < kUtpHeaderSize) return UtpParseResult::kShort;
    if ((data[0] & 0x0F) != kUtpVersion) return UtpParseResult::kBadVersion;
    uint8_t type = data[0] >> 4;
    if (type > static_cast<uint8_t>(UtpType::kSyn)) return UtpParseResult::kBadType;
    UtpHeader& h = out.m_header;
    h.m_nType = static_cast<UtpType>(type);
    h.m_nConnId = Get16(data + 2);
    h.m_nTimestampUs = Get32(data + 4);
    h.m_nTimestampDiffUs = Get32(data + 8);
    h.m_nWindow = Get32(data + 12);
    h.m_nSeq = Get16(data + 16);
    h.m_nAck = Get16(data + 18);

    // Every extension takes at least its two-byte head, so the walk ends
    // within length / 2 steps whatever the chain says.
    size_t at = kUtpHeaderSize;
    uint8_t extension = data[1];
    while (extension != 0) {
        if (length - at < 2) return UtpParseResult::kBadExtension;
        uint8_t next = data[at];
        size_t size = data[at + 1];
        if (length - at - 2 < size) return UtpParseResult::kBadExtension;
        if (extension == kUtpExtensionSack && out.m_pSack == nullptr) {
            // BEP 29 asks for a multiple of 4 bytes, but python3-libtorrent
            // 2.0 sends bitmaps of 1 and 3 bytes on its DATA packets: refusing
            // them dropped its data with them, and a lost request stalled the
            // transfer until it reconnected. Every bit is read within `size`.
            if (size == 0) return UtpParseResult::kBadSack;
            out.m_pSack = data + at + 2;
            out.m_nSackBytes = size;
        }
        at += 2 + size;
        extension = next;
    }
    out.m_pPayload = data + at;
    out.m_nPayload = length - at;
    return UtpParseResult::kOk;
}

size_t EncodeUtpHeader(const UtpHeader& header, const uint8_t* sack, size_t sackBytes, uint8_t* out) {
    out[0] = static_cast<uint8_t>(static_cast<uint8_t>(header.m_nType) << 4 | kUtpVersion);
    out[1] = sackBytes > 0 ? kUtpExtensionSack : 0;
    Put16(out + 2, header.m_nConnId);
    Put32(out + 4, header.m_nTimestampUs);
    Put32(out + 8, header.m_nTimestampDiffUs);
    Put32(out + 12, header.m_nWindow);
    Put16(out + 16, header.m_nSeq);
    Put16(out + 18, header.m_nAck);
    if (sackBytes == 0) return kUtpHeaderSize;
    out[20] = 0;
    out[21] = static_cast<uint8_t>(sackBytes);
    std::memcpy(out + 22, sack, sackBytes);
    return kUtpHeaderSize + 2 + sackBytes;
}

}  // namespace quarvel
