/*
 * Tunnels a stream through a SOCKS4 proxy. Once the proxy connection is up, it sends one connect
 * request and waits for the 8-byte reply. The status byte in that reply then either establishes
 * the tunnel or fails it with a status-specific error.
 */
#include "net/socks4_stream.h"

#include "core/debug_log.h"
#include "core/error_codes.h"

namespace quarvel {

namespace {

// The reply has a fixed length, so a single ExpectReply call collects all of it.
constexpr size_t kReplyLength = 8;

}  // namespace

Socks4Stream::Socks4Stream(std::unique_ptr<Stream> proxy, const Endpoint& target, std::string userId)
    : ProxyStream(std::move(proxy), target, std::move(userId), std::string()) {}

void Socks4Stream::SetState(State state) {
    DebugLog("socks4 %p: state %d -> %d", static_cast<void*>(this), m_nState, state);
    m_nState = state;
}

std::string Socks4Stream::Request() const {
    uint16_t port = Target().Port();
    // The request starts with version 4 and command 1 (connect), then the port big-endian: 8080
    // (0x1F90) gives the bytes 0x1F, 0x90.
    std::string out = {4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    uint8_t address[4];
    bool numeric = TargetIpv4(address);
    if (numeric) {
        out.append(reinterpret_cast<const char*>(address), 4);
    } else {
        out.append({0, 0, 0, 1});  // 0.0.0.x: the host name follows the user id
    }
    out += User();
    out += '\0';
    if (!numeric) {
        out += Target().Host();
        out += '\0';
    }
    return out;
}

// ---- connect request ----

void Socks4Stream::OnProxyConnected() {
    SetState(kAwaitingGrant);
    SendToProxy(Request(), kErrorSocks4SendConnectCmdFailed);
    ExpectReply(kReplyLength, kErrorSocks4RecvConnectRespFailed);
}

// ---- reply: version (not checked), status, port, address ----

void Socks4Stream::OnReply() {
    int32_t error = 0;
    // Only the status byte decides. Status 90 grants the connect, 91 to 93 each map to their own
    // code, and any other value maps to a generic code.
    switch (static_cast<uint8_t>(Reply()[1])) {
    case 90: break;
    case 91: error = kErrorSocks4ServerResp91; break;
    case 92: error = kErrorSocks4ServerResp92; break;
    case 93: error = kErrorSocks4ServerResp93; break;
    default: error = kErrorSocks4ServerRespUnknown; break;
    }
    if (error != 0) {
        SetState(kFailed);
        Fail(error);
        return;
    }
    SetState(kEstablished);
    Succeed();
}

}  // namespace quarvel
