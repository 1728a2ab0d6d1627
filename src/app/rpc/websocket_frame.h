#pragma once
// RFC 6455 frames: reading a client's (masked, bounded) and writing ours.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellago::rpc {

enum class FrameParse {
    kNeedMore,
    kDone,
    kProtocolError,  // close 1002: unmasked, reserved bits, a long or split control frame
    kTooBig,         // close 1009: past the limit, told by the header alone
};

struct ClientFrame {
    bool m_bFin = false;
    unsigned m_nOpcode = 0;
    std::string m_strPayload;  // unmasked
    size_t m_nConsumed = 0;
};

// The frame at the start of `in`, whose payload may be at most `limit`
// bytes; the header alone decides an error, so no byte of a refused
// frame is waited for.
FrameParse ParseClientFrame(std::string_view in, uint64_t limit, ClientFrame& frame);

// A final, unmasked frame as a server sends it.
std::string ServerFrame(unsigned opcode, std::string_view payload);
std::string CloseFrame(uint16_t code);

}  // namespace pellago::rpc
