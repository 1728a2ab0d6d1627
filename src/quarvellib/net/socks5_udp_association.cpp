#include "net/socks5_udp_association.h"

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/debug_log.h"
#include "core/error_codes.h"
#include "net/tcp_stream.h"

namespace quarvel {

namespace {

// Reply fields of RFC 1928 that mean "not for you" rather than "broken".
constexpr uint8_t kReplyNotAllowed = 2;
constexpr uint8_t kReplyCommandNotSupported = 7;

// An address as 16 bytes (IPv4 as ::ffff:a.b.c.d) and a port, so that an
// IPv4 relay matches the same relay seen through a dual-stack socket.
struct AddressKey {
    std::array<uint8_t, 16> m_bytes{};
    uint16_t m_nPort = 0;
    bool m_bValid = false;
    bool operator==(const AddressKey&) const = default;
};

AddressKey KeyOf(const Endpoint& endpoint) {
    AddressKey key;
    if (!endpoint.HasAddress()) return key;
    key.m_nPort = endpoint.Port();
    if (endpoint.Family() == AF_INET) {
        key.m_bytes[10] = key.m_bytes[11] = 0xff;
        std::memcpy(key.m_bytes.data() + 12, &reinterpret_cast<const sockaddr_in*>(endpoint.Address())->sin_addr, 4);
        key.m_bValid = true;
    } else if (endpoint.Family() == AF_INET6) {
        std::memcpy(key.m_bytes.data(), &reinterpret_cast<const sockaddr_in6*>(endpoint.Address())->sin6_addr, 16);
        key.m_bValid = true;
    }
    return key;
}

bool IsV4Mapped(const AddressKey& key) {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(key.m_bytes.data(), kPrefix, 12) == 0;
}

// 0.0.0.0, :: or ::ffff:0.0.0.0.
bool IsUnspecified(const AddressKey& key) {
    for (size_t i = 0; i < 16; ++i)
        if (key.m_bytes[i] != 0 && !(IsV4Mapped(key) && i < 12)) return false;
    return true;
}

// The endpoint for `key` in `family` (AF_INET, AF_INET6), or none when an
// IPv6 address cannot be written as IPv4.
bool EndpointIn(const AddressKey& key, int family, Endpoint& out) {
    if (family == AF_INET) {
        if (!IsV4Mapped(key)) return false;
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(key.m_nPort);
        std::memcpy(&v4.sin_addr, key.m_bytes.data() + 12, 4);
        out = Endpoint(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
        return true;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(key.m_nPort);
    std::memcpy(&v6.sin6_addr, key.m_bytes.data(), 16);
    out = Endpoint(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    return true;
}

}  // namespace

Socks5UdpAssociation::Socks5UdpAssociation(NetworkThread* thread, const ProxySettings& proxy, const Endpoint& local,
                                           Callback callback)
    : m_pThread(thread), m_proxy(proxy), m_local(local), m_callback(std::move(callback)) {}

Socks5UdpAssociation::~Socks5UdpAssociation() {
    m_pDeadline.reset();
    if (m_pControl) m_pControl->Close();
}

void Socks5UdpAssociation::SetState(State state) {
    DebugLog("socks5 udp %p: state %d -> %d", static_cast<void*>(this), m_nState, state);
    m_nState = state;
}

int32_t Socks5UdpAssociation::Start() {
    if (m_nState != kIdle) return EALREADY;
    if (m_proxy.m_nType != kProxySocks5) return kErrorNotSupportedProtocol;

    // The address our datagrams will come from; all zeros when the socket
    // listens on every address, so the proxy takes the control
    // connection's source address instead.
    AddressKey local = KeyOf(m_local);
    Endpoint request("0.0.0.0", m_local.Port());
    if (local.m_bValid && !IsUnspecified(local)) request = m_local;

    auto connection = std::make_unique<TcpStream>(m_pThread, Endpoint(m_proxy.m_strHost, m_proxy.m_nPort));
    m_pProxyConnection = connection.get();
    m_pControl = std::make_unique<Socks5Stream>(std::move(connection), request, m_proxy.m_strUser,
                                                m_proxy.m_strPassword, Socks5Stream::kCommandUdpAssociate);
    m_pControl->SetOwner(this);
    SetState(kNegotiating);
    if (m_pControl->Connect() != Stream::kOk) {
        int32_t code = HandshakeError(m_pControl->GetError());
        SetState(kEnded);
        m_pControl->Close();
        return code;
    }
    m_pDeadline = std::make_unique<Timer>(m_pThread, m_nHandshakeTimeoutMs, [this] {
        m_pDeadline->Stop();
        bool connected = m_pControl->GetState() != Socks5Stream::kConnectingToProxy;
        Finish(connected ? kErrorReceiveDataTimeout : kErrorConnectTimeout);
    });
    m_pDeadline->Start();
    return 0;
}

bool Socks5UdpAssociation::IsFromRelay(const Endpoint& from) const {
    if (m_nState != kReady) return false;
    AddressKey key = KeyOf(from);
    return key.m_bValid && key == KeyOf(m_relay);
}

void Socks5UdpAssociation::Finish(int32_t code) {
    if (m_nState == kEnded) return;
    SetState(kEnded);
    if (m_pDeadline) m_pDeadline->Stop();
    if (m_pControl) m_pControl->Close();
    // A copy: the callback may destroy this object, and with it m_callback.
    Callback callback = m_callback;
    callback(code);
}

// The handshake's failures, as the association's caller needs them: the
// proxy itself unreachable, or the proxy refusing to relay.
int32_t Socks5UdpAssociation::HandshakeError(int32_t code) const {
    if (m_pControl->GetState() == Socks5Stream::kConnectingToProxy) {
        DebugLog("socks5 udp %p: proxy %s:%u unreachable (%d)", static_cast<const void*>(this),
                 m_proxy.m_strHost.c_str(), m_proxy.m_nPort, code);
        return kErrorConnectProxyServerFailed;
    }
    if (code == kErrorSocks5ConnectCmdFailed) {
        if (m_pControl->ReplyField() == kReplyNotAllowed) return kErrorProxyServerRejected;
        if (m_pControl->ReplyField() == kReplyCommandNotSupported) return kErrorProxyUnsupportedMethod;
    }
    return code;
}

// ---- the reply names the relay ----

int32_t Socks5UdpAssociation::RelayFromReply(Endpoint& relay) const {
    const Socks5Address& bound = m_pControl->Bound();
    // Resolving it would be a lookup outside the proxy.
    if (bound.m_nType == Socks5Address::kName) return kErrorProxyUnsupportedAddressType;
    AddressKey key = KeyOf(bound.m_endpoint);
    if (!key.m_bValid || key.m_nPort == 0) return kErrorInvalidServerResponse;
    if (IsUnspecified(key)) {
        // "Send to me": the relay listens on every address of the proxy's
        // host, so the one this control connection reached serves.
        AddressKey proxy = KeyOf(m_pProxyConnection->Remote());
        if (!proxy.m_bValid) return kErrorInvalidServerResponse;
        key.m_bytes = proxy.m_bytes;
    }
    int family = m_local.HasAddress() ? m_local.Family() : (IsV4Mapped(key) ? AF_INET : AF_INET6);
    return EndpointIn(key, family, relay) ? 0 : kErrorProxyUnsupportedAddressType;
}

void Socks5UdpAssociation::OnStreamConnected(Stream*) {
    if (m_nState != kNegotiating) return;
    m_pDeadline->Stop();
    Endpoint relay;
    if (int32_t code = RelayFromReply(relay)) return Finish(code);
    m_relay = relay;
    DebugLog("socks5 udp %p: relay %s:%u", static_cast<void*>(this), m_relay.AddressText().c_str(), m_relay.Port());
    SetState(kReady);
    Callback callback = m_callback;
    callback(0);
}

// ---- the control connection, once ready: only its end matters ----

void Socks5UdpAssociation::OnStreamReadable(Stream*) {
    if (m_nState != kReady) return;
    char buffer[512];
    // Bounded per report: the loop reports the rest on its next turn.
    for (int i = 0; i < 16; ++i) {
        size_t count = 0;
        int result = m_pControl->Read(buffer, sizeof buffer, count);
        if (result == Stream::kWouldBlock) return;
        if (result == Stream::kFailed) {
            int32_t code = m_pControl->GetError();
            return Finish(code != 0 ? code : kErrorConnectionClosed);
        }
        if (count == 0) return Finish(kErrorConnectionClosed);
        // The protocol gives the proxy nothing to say here: dropped.
    }
}

void Socks5UdpAssociation::OnStreamError(Stream*, int32_t code) {
    if (m_nState == kNegotiating) return Finish(HandshakeError(code));
    if (m_nState == kReady) return Finish(code != 0 ? code : kErrorConnectionClosed);
}

// ---- datagrams ----

std::string Socks5UdpAssociation::Wrap(const Endpoint& to, std::string_view payload) {
    std::string datagram(3, '\0');  // reserved 0 0, fragment 0: a whole datagram
    if (!AppendSocks5Address(datagram, to)) return {};
    datagram.append(payload);
    return datagram;
}

std::string Socks5UdpAssociation::Wrap(uint32_t ipv4, uint16_t port, std::string_view payload) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(ipv4);
    return Wrap(Endpoint(reinterpret_cast<const sockaddr*>(&v4), sizeof v4), payload);
}

bool Socks5UdpAssociation::Unwrap(std::string_view datagram, Endpoint& from, std::string_view& payload) {
    if (datagram.size() < 4) return false;
    // The reserved bytes are not looked at. A fragment must be dropped by a
    // client that does not reassemble (RFC 1928, section 7).
    if (datagram[2] != 0) return false;
    Socks5Address source;
    size_t used = ReadSocks5Address(datagram.substr(3), source);
    // A named source would need a lookup to be of any use.
    if (used == 0 || source.m_nType == Socks5Address::kName) return false;
    from = source.m_endpoint;
    payload = datagram.substr(3 + used);
    return true;
}

}  // namespace quarvel
