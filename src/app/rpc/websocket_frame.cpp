/*
 * Decodes one masked client frame from the front of a buffer and encodes unmasked server frames.
 * ParseClientFrame uses only the 2 to 10 header bytes to decide whether a frame is malformed or
 * too large, before any payload is needed. It then copies and unmasks the payload and reports how
 * many bytes it used, which the caller erases. ServerFrame picks the shortest length encoding, and
 * CloseFrame wraps a status code in a close frame.
 */
#include "rpc/websocket_frame.h"

namespace pellago::rpc {

FrameParse ParseClientFrame(std::string_view in, uint64_t limit, ClientFrame& frame) {
    if (in.size() < 2) return FrameParse::kNeedMore;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
    bool fin = byte(0) & 0x80;
    unsigned opcode = byte(0) & 0x0f;
    if (byte(0) & 0x70) return FrameParse::kProtocolError;     // no extension was agreed
    if (!(byte(1) & 0x80)) return FrameParse::kProtocolError;  // a client must mask
    uint64_t length = byte(1) & 0x7f;
    // Control frames come whole and short (RFC 6455, 5.5).
    if (opcode >= 0x8 && (!fin || length > 125)) return FrameParse::kProtocolError;
    size_t at = 2;
    if (length == 126) {
        if (in.size() < 4) return FrameParse::kNeedMore;
        length = uint64_t{byte(2)} << 8 | byte(3);
        at = 4;
    } else if (length == 127) {
        if (in.size() < 10) return FrameParse::kNeedMore;
        length = 0;
        for (size_t i = 2; i < 10; ++i) length = length << 8 | byte(i);
        at = 10;
    }
    // A stated 2^63 is refused here, before anything is kept.
    if (length > limit) return FrameParse::kTooBig;
    // The two comparisons subtract instead of adding, so a huge length cannot overflow the sum.
    // For example, a 300-byte frame with a 16-bit length needs 4 + 4 + 300 = 308 bytes.
    if (in.size() - at < 4 || in.size() - at - 4 < length) return FrameParse::kNeedMore;
    const unsigned char mask[4] = {byte(at), byte(at + 1), byte(at + 2), byte(at + 3)};
    frame.m_bFin = fin;
    frame.m_nOpcode = opcode;
    frame.m_strPayload.assign(in.substr(at + 4, static_cast<size_t>(length)));
    for (size_t i = 0; i < frame.m_strPayload.size(); ++i)
        frame.m_strPayload[i] = static_cast<char>(frame.m_strPayload[i] ^ mask[i % 4]);
    frame.m_nConsumed = at + 4 + static_cast<size_t>(length);
    return FrameParse::kDone;
}

std::string ServerFrame(unsigned opcode, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    // Lengths below 126 fit in the second byte, up to 65535 use the 16-bit form and larger ones
    // the 64-bit form. For example, a 300-byte text frame starts 0x81 0x7E 0x01 0x2C.
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
        out.push_back(126);
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((uint64_t{payload.size()} >> shift) & 0xff));
    }
    out.append(payload);
    return out;
}

std::string CloseFrame(uint16_t code) {
    // The code goes out high byte first, so 1009 becomes the bytes 0x03 0xF1.
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return ServerFrame(0x8, std::string_view(payload, 2));
}

}  // namespace pellago::rpc
