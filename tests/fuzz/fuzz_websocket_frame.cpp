// The remote control's WebSocket frame reader. Input: one byte choosing the
// payload limit, then the bytes a client sent. A frame read whole must need
// more at every shorter prefix, stay within the input and the limit, and
// come back from its own bytes the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rpc/websocket_frame.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellago::rpc;
    if (size < 1) return 0;
    const uint64_t limit = uint64_t{data[0]} * 64;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    ClientFrame frame;
    FrameParse result = ParseClientFrame(bytes, limit, frame);
    if (result != FrameParse::kDone) return 0;
    Check(frame.m_nConsumed <= bytes.size());
    Check(frame.m_strPayload.size() <= limit);
    Check(frame.m_nOpcode < 16);
    Check(frame.m_nOpcode < 8 || (frame.m_bFin && frame.m_strPayload.size() <= 125));
    ClientFrame again;
    Check(ParseClientFrame(bytes.substr(0, frame.m_nConsumed), limit, again) == FrameParse::kDone);
    Check(again.m_strPayload == frame.m_strPayload && again.m_nConsumed == frame.m_nConsumed);
    for (size_t cut : {size_t{0}, size_t{1}, frame.m_nConsumed / 2, frame.m_nConsumed - 1})
        if (cut < frame.m_nConsumed) Check(ParseClientFrame(bytes.substr(0, cut), limit, again) == FrameParse::kNeedMore);
    return 0;
}
