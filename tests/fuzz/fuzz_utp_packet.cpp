// uTP datagrams from anyone. Input: one datagram. Whatever parses must stay
// inside the input (selective ack and payload), write back to the same
// header and bitmap, and read back again to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utp/utp_packet.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quarvel;
    UtpPacket packet;
    UtpParseResult result = ParseUtpPacket(data, size, packet);
    if (result != UtpParseResult::kOk) {
        Check(result != UtpParseResult::kShort || size < kUtpHeaderSize);
        return 0;
    }
    Check(size >= kUtpHeaderSize);
    Check(packet.m_pPayload >= data + kUtpHeaderSize && packet.m_pPayload + packet.m_nPayload == data + size);
    if (packet.m_pSack) {
        Check(packet.m_nSackBytes > 0);
        Check(packet.m_pSack >= data + kUtpHeaderSize + 2 && packet.m_pSack + packet.m_nSackBytes <= packet.m_pPayload);
    } else {
        Check(packet.m_nSackBytes == 0);
    }

    uint8_t out[kUtpHeaderSize + 2 + 255 + 16];
    size_t n = EncodeUtpHeader(packet.m_header, packet.m_pSack, packet.m_nSackBytes, out);
    Check(n == kUtpHeaderSize + (packet.m_pSack ? 2 + packet.m_nSackBytes : 0));
    // The fixed fields are the input's own bytes, the extension byte aside.
    Check(std::memcmp(out + 2, data + 2, kUtpHeaderSize - 2) == 0 && out[0] == data[0]);
    UtpPacket again;
    Check(ParseUtpPacket(out, n, again) == UtpParseResult::kOk);
    Check(again.m_header == packet.m_header && again.m_nSackBytes == packet.m_nSackBytes && again.m_nPayload == 0);
    if (packet.m_pSack) Check(std::memcmp(again.m_pSack, packet.m_pSack, packet.m_nSackBytes) == 0);

    // Circular order: never both ways, and each number is after the one before it.
    uint16_t a = packet.m_header.m_nSeq, b = packet.m_header.m_nAck;
    Check(!(UtpSeqAfter(a, b) && UtpSeqAfter(b, a)));
    Check(UtpSeqAfter(static_cast<uint16_t>(a + 1), a) && !UtpSeqAfter(a, a));
    return 0;
}
