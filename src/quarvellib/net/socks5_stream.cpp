#include "net/socks5_stream.h"

#include <algorithm>

#include "core/debug_log.h"
#include "core/error_codes.h"

namespace quarvel {

namespace {

constexpr char kVersion = 5;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPassword = 2;
constexpr size_t kReplyHead = 5;  // up to the first byte of the address

// A length byte and at most 255 bytes.
void AppendShortString(std::string& out, const std::string& text) {
    size_t length = std::min<size_t>(text.size(), 255);
    out += static_cast<char>(length);
    out.append(text, 0, length);
}

}  // namespace

Socks5ReplyStatus ReadSocks5ConnectReply(std::string_view bytes, size_t limit) {
    Socks5ReplyStatus status;
    if (bytes.size() < kReplyHead) {
        status.m_nLength = kReplyHead;
        return status;
    }
    size_t total = 0;
    switch (static_cast<uint8_t>(bytes[3])) {
    case 1: total = 10; break;                                         // IPv4
    case 3: total = 7 + static_cast<uint8_t>(bytes[4]); break;         // name
    case 4: total = 22; break;                                         // IPv6
    default:
        status.m_nKind = Socks5ReplyStatus::kFailed;
        status.m_nError = kErrorSocks5InvalidConnectRespAddressType;
        return status;
    }
    status.m_nLength = total;
    if (total > limit) {
        status.m_nKind = Socks5ReplyStatus::kFailed;
        status.m_nError = kErrorBufferOverflow;
        return status;
    }
    if (bytes.size() < total) return status;
    status.m_nKind = Socks5ReplyStatus::kComplete;
    status.m_nError = bytes[1] == 0 ? 0 : kErrorSocks5ConnectCmdFailed;
    return status;
}

Socks5Stream::Socks5Stream(std::unique_ptr<Stream> proxy, const Endpoint& target, std::string user,
                           std::string password)
    : ProxyStream(std::move(proxy), target, std::move(user), std::move(password)) {}

void Socks5Stream::SetState(State state) {
    DebugLog("socks5 %p: state %d -> %d", static_cast<void*>(this), m_nState, state);
    m_nState = state;
}

void Socks5Stream::Refuse(int32_t code) {
    SetState(kFailed);
    Fail(code);
}

void Socks5Stream::OnReply() {
    switch (m_nState) {
    case kAwaitingMethod: return OnMethodReply();
    case kAwaitingAuthResult: return OnAuthReply();
    case kAwaitingConnectReply: return OnConnectReply();
    default: return;
    }
}

// ---- greeting: version, two methods (none, user/password) ----

void Socks5Stream::OnProxyConnected() {
    SetState(kAwaitingMethod);
    SendToProxy(std::string{kVersion, 2, kMethodNone, kMethodUserPassword}, kErrorSocks5SendMethodSelectCmdFailed);
    ExpectReply(2, kErrorSocks5RecvMethodSelectRespFailed);
}

// ---- method reply: version, chosen method ----

void Socks5Stream::OnMethodReply() {
    uint8_t method = static_cast<uint8_t>(Reply()[1]);
    ClearReply();
    if (method == kMethodNone) return SendConnectRequest();
    if (method != kMethodUserPassword) return Refuse(kErrorSocks5UnsupportedMethod);
    // User/password sub-negotiation: version 1, user, password.
    std::string request(1, 1);
    AppendShortString(request, User());
    AppendShortString(request, Password());
    SetState(kAwaitingAuthResult);
    SendToProxy(std::move(request), kErrorSocks5SendAuthCmdFailed);
    ExpectReply(2, kErrorSocks5RecvAuthRespFailed);
}

// ---- authentication reply: version, status ----

void Socks5Stream::OnAuthReply() {
    uint8_t status = static_cast<uint8_t>(Reply()[1]);
    ClearReply();
    if (status != 0) return Refuse(kErrorSocks5AuthFailed);
    SendConnectRequest();
}

// ---- connect request: version, connect, reserved, address, port ----

void Socks5Stream::SendConnectRequest() {
    std::string request{kVersion, 1, 0};
    uint8_t address[4];
    if (TargetIpv4(address)) {
        request += static_cast<char>(1);
        request.append(reinterpret_cast<const char*>(address), 4);
    } else {
        request += static_cast<char>(3);
        AppendShortString(request, Target().Host());
    }
    uint16_t port = Target().Port();
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    SetState(kAwaitingConnectReply);
    SendToProxy(std::move(request), kErrorSocks5SendConnectCmdFailed);
    ExpectReply(kReplyHead, kErrorSocks5RecvConnectRespFailed);
}

// ---- connect reply: first its head, then the rest its address type fixes ----

void Socks5Stream::OnConnectReply() {
    Socks5ReplyStatus status = ReadSocks5ConnectReply(Reply(), kReplyBuffer);
    switch (status.m_nKind) {
    case Socks5ReplyStatus::kNeedMore:
        ExpectReply(status.m_nLength, kErrorSocks5RecvConnectRespFailed);
        return;
    case Socks5ReplyStatus::kFailed:
        return Refuse(status.m_nError);
    case Socks5ReplyStatus::kComplete:
        if (status.m_nError != 0) return Refuse(status.m_nError);
        SetState(kEstablished);
        Succeed();
        return;
    }
}

}  // namespace quarvel
