/*
 * Runs the client side of a SOCKS5 handshake over a proxy stream. A greeting offers no
 * authentication or user/password, an optional user/password exchange follows, and then a connect
 * or UDP ASSOCIATE request is sent, whose reply is read in two steps. OnReply dispatches each
 * reply by the current state, so every step sets the state it awaits before it sends and asks for
 * the next reply. The free helpers parse the variable-length reply and read or write SOCKS5
 * addresses; the UDP association reuses them for its datagram headers. Each refusal goes through
 * Refuse, which marks the stream failed before it reports.
 */
#include "net/socks5_stream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/debug_log.h"
#include "core/error_codes.h"

namespace quarvel {

namespace {

constexpr char kVersion = 5;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPassword = 2;
// Version, reply field, reserved, address type and the first address byte. For a name, that byte
// is its length, so five bytes are enough to fix the whole reply's length.
constexpr size_t kReplyHead = 5;  // up to the first byte of the address

// A length byte and at most 255 bytes.
void AppendShortString(std::string& out, const std::string& text) {
    // Longer text is cut to 255 bytes, so the length byte always matches the bytes that follow.
    size_t length = std::min<size_t>(text.size(), 255);
    out += static_cast<char>(length);
    out.append(text, 0, length);
}

}  // namespace

Socks5ReplyStatus ReadSocks5ConnectReply(std::string_view bytes, size_t limit) {
    Socks5ReplyStatus status;
    // With fewer than five bytes, only the head length is known, and it is returned as kNeedMore.
    if (bytes.size() < kReplyHead) {
        status.m_nLength = kReplyHead;
        return status;
    }
    size_t total = 0;
    switch (static_cast<uint8_t>(bytes[3])) {
    case 1: total = 10; break;                                         // IPv4
    // Four head bytes, the length byte, the name and two port bytes: a name of 11 bytes gives a
    // total of 18.
    case 3: total = 7 + static_cast<uint8_t>(bytes[4]); break;         // name
    case 4: total = 22; break;                                         // IPv6
    default:
        status.m_nKind = Socks5ReplyStatus::kFailed;
        status.m_nError = kErrorSocks5InvalidConnectRespAddressType;
        return status;
    }
    status.m_nLength = total;
    // This is checked before the remaining bytes arrive, so a reply that could never fit the
    // caller's buffer fails at once instead of being awaited.
    if (total > limit) {
        status.m_nKind = Socks5ReplyStatus::kFailed;
        status.m_nError = kErrorBufferOverflow;
        return status;
    }
    if (bytes.size() < total) return status;
    status.m_nKind = Socks5ReplyStatus::kComplete;
    // The reply field is judged only once the whole reply is in, so a refusal still has its
    // address bytes read off the connection.
    status.m_nError = bytes[1] == 0 ? 0 : kErrorSocks5ConnectCmdFailed;
    return status;
}

size_t ReadSocks5Address(std::string_view bytes, Socks5Address& out) {
    if (bytes.empty()) return 0;
    uint8_t type = static_cast<uint8_t>(bytes[0]);
    size_t addressLength = 0;
    switch (type) {
    case Socks5Address::kIpv4: addressLength = 4; break;
    case Socks5Address::kIpv6: addressLength = 16; break;
    case Socks5Address::kName:
        if (bytes.size() < 2) return 0;
        addressLength = 1 + static_cast<uint8_t>(bytes[1]);
        break;
    default: return 0;
    }
    size_t total = 1 + addressLength + 2;
    if (bytes.size() < total) return 0;
    const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
    // The port is the last two bytes, big-endian; htons below puts it back into network order for
    // the sockaddr.
    uint16_t port = static_cast<uint16_t>(raw[total - 2] << 8 | raw[total - 1]);
    out.m_nType = type;
    if (type == Socks5Address::kIpv4) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&v4.sin_addr, raw + 1, 4);
        out.m_endpoint = Endpoint(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    } else if (type == Socks5Address::kIpv6) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&v6.sin6_addr, raw + 1, 16);
        out.m_endpoint = Endpoint(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    } else {
        // Skips the type byte and the length byte. addressLength counts the length byte, hence the
        // minus one.
        out.m_endpoint = Endpoint(std::string(bytes.substr(2, addressLength - 1)), port);
    }
    return total;
}

bool AppendSocks5Address(std::string& out, const Endpoint& endpoint) {
    const auto* address = endpoint.Address();
    if (endpoint.HasAddress() && endpoint.Family() == AF_INET) {
        out += static_cast<char>(Socks5Address::kIpv4);
        // sin_addr is already in network order, so its four bytes are copied unchanged.
        out.append(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr), 4);
    } else if (endpoint.HasAddress() && endpoint.Family() == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        // A relay that sends from an IPv4 socket cannot reach ::ffff:a.b.c.d.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            out += static_cast<char>(Socks5Address::kIpv4);
            // The last four bytes of an IPv4-mapped address are the IPv4 address itself.
            out.append(reinterpret_cast<const char*>(&v6) + 12, 4);
        } else {
            out += static_cast<char>(Socks5Address::kIpv6);
            out.append(reinterpret_cast<const char*>(&v6), 16);
        }
    } else {
        // A name cut short would name another host.
        if (endpoint.Host().empty() || endpoint.Host().size() > 255) return false;
        out += static_cast<char>(Socks5Address::kName);
        AppendShortString(out, endpoint.Host());
    }
    // The port is written big-endian: 443 gives the bytes 0x01, 0xBB.
    out += static_cast<char>(endpoint.Port() >> 8);
    out += static_cast<char>(endpoint.Port() & 0xff);
    return true;
}

Socks5Stream::Socks5Stream(std::unique_ptr<Stream> proxy, const Endpoint& target, std::string user,
                           std::string password, Command command)
    : ProxyStream(std::move(proxy), target, std::move(user), std::move(password)), m_nCommand(command) {}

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
    // Each handler runs only in the state set before its request was sent; a reply arriving in any
    // other state is ignored.
    case kAwaitingMethod: return OnMethodReply();
    case kAwaitingAuthResult: return OnAuthReply();
    case kAwaitingRequestReply: return OnRequestReply();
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
    // The reply is cleared before the next request, so the next reply is collected from its first
    // byte.
    ClearReply();
    if (method == kMethodNone) return SendRequest();
    // Any other method ends the handshake, including a proxy that accepts none of the offered
    // methods.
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
    // Any nonzero status means the proxy rejected the credentials.
    if (status != 0) return Refuse(kErrorSocks5AuthFailed);
    SendRequest();
}

// ---- request: version, command, reserved, address, port ----

void Socks5Stream::SendRequest() {
    // The command byte is the enum's value: 1 for connect, 3 for UDP ASSOCIATE.
    std::string request{kVersion, static_cast<char>(m_nCommand), 0};
    uint8_t address[4];
    if (m_nCommand == kCommandUdpAssociate) {
        // Our own address, always numeric: the association builds it.
        if (!AppendSocks5Address(request, Target())) return Refuse(kErrorSocks5SendConnectCmdFailed);
    } else {
        // A connect names every host that is not numeric IPv4 by its text,
        // an IPv6 literal included; the proxy resolves it.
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
    }
    // The state is set before sending, so OnReply routes the reply here.
    SetState(kAwaitingRequestReply);
    SendToProxy(std::move(request), kErrorSocks5SendConnectCmdFailed);
    ExpectReply(kReplyHead, kErrorSocks5RecvConnectRespFailed);
}

// ---- reply: first its head, then the rest its address type fixes ----

void Socks5Stream::OnRequestReply() {
    Socks5ReplyStatus status = ReadSocks5ConnectReply(Reply(), kReplyBuffer);
    switch (status.m_nKind) {
    case Socks5ReplyStatus::kNeedMore:
        // Waits for the reply's whole length, for example 10 for an IPv4 bound address, then comes
        // back here to read the complete reply.
        ExpectReply(status.m_nLength, kErrorSocks5RecvConnectRespFailed);
        return;
    case Socks5ReplyStatus::kFailed:
        return Refuse(status.m_nError);
    case Socks5ReplyStatus::kComplete:
        // Stored before the error check, so ReplyField is also available on a refusal; the UDP
        // association maps it to its own error codes.
        m_nReplyField = static_cast<uint8_t>(Reply()[1]);
        if (status.m_nError != 0) return Refuse(status.m_nError);
        // Reading starts at the address type byte; the bound address is read only for a granted
        // reply.
        ReadSocks5Address(Reply().substr(3), m_bound);
        SetState(kEstablished);
        Succeed();
        return;
    }
}

}  // namespace quarvel
