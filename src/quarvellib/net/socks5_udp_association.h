#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/life_token.h"
#include "core/network_thread.h"
#include "net/endpoint.h"
#include "net/network_settings.h"
#include "net/socks5_stream.h"
#include "net/stream.h"

namespace quarvel {

class TcpStream;

// A UDP relay granted by a SOCKS5 proxy, for datagrams that must not go
// around it. The proxy is asked over a TCP control connection (greeting,
// login, UDP ASSOCIATE); its reply names the relay. Every datagram then
// goes to the relay with a header naming its real destination (Wrap), and
// comes back from it with a header naming its source (Unwrap). The relay
// lives as long as the control connection.
//
// The caller owns the UDP socket: it sends to Relay() from the address it
// gave, and drops whatever arrives from anywhere but the relay
// (IsFromRelay). Engine thread only.
class Socks5UdpAssociation : private StreamOwner {
public:
    // 0 once: the relay is ready. Then, or instead, a code once: the
    // association failed or ended; nothing follows. The callback may
    // destroy the association.
    using Callback = std::function<void(int32_t code)>;

    enum State {
        kIdle,
        kNegotiating,  // the control connection and the handshake
        kReady,
        kEnded,
    };

    static constexpr int64_t kDefaultHandshakeTimeoutMs = 30000;

    // `local` is the UDP socket's bound address; an unspecified address
    // (0.0.0.0, ::) or a default Endpoint is sent as all zeros.
    Socks5UdpAssociation(NetworkThread* thread, const ProxySettings& proxy, const Endpoint& local,
                         Callback callback);
    ~Socks5UdpAssociation() override;
    Socks5UdpAssociation(const Socks5UdpAssociation&) = delete;
    Socks5UdpAssociation& operator=(const Socks5UdpAssociation&) = delete;

    // Before Start: how long the connect and handshake may take.
    void SetHandshakeTimeout(int64_t ms) { m_nHandshakeTimeoutMs = ms; }
    // 0 when the handshake started (the callback follows), else the code,
    // and the callback is never called: kErrorNotSupportedProtocol for a
    // proxy that is not SOCKS5, which has no UDP relay to offer.
    int32_t Start();

    State GetState() const { return m_nState; }
    // Once ready: where datagrams go, in the local socket's address family.
    const Endpoint& Relay() const { return m_relay; }
    // Whether a datagram from `from` came through the relay. Anything else
    // reached the socket around the proxy and must be dropped.
    bool IsFromRelay(const Endpoint& from) const;

    // A datagram for the relay: reserved 0 0, fragment 0, the destination
    // (an IPv4 or IPv6 address, or a host name the proxy resolves), then
    // `payload`. Empty when `to` is a name that cannot be written.
    static std::string Wrap(const Endpoint& to, std::string_view payload);
    // The same for an IPv4 address in host order (127.0.0.1 is 0x7F000001).
    static std::string Wrap(uint32_t ipv4, uint16_t port, std::string_view payload);
    // Reads a datagram from the relay: `from` is the source the relay names,
    // `payload` a view into `datagram`. False for a fragment, an unknown or
    // name address type, or a header cut short.
    static bool Unwrap(std::string_view datagram, Endpoint& from, std::string_view& payload);

private:
    void SetState(State state);
    // Ends the association and reports `code`: the caller's last act.
    void Finish(int32_t code);
    int32_t RelayFromReply(Endpoint& relay) const;
    int32_t HandshakeError(int32_t code) const;

    void OnStreamConnected(Stream*) override;
    void OnStreamReadable(Stream*) override;
    void OnStreamWritable(Stream*) override {}
    void OnStreamError(Stream*, int32_t code) override;

    NetworkThread* m_pThread;
    ProxySettings m_proxy;
    Endpoint m_local;
    Callback m_callback;
    int64_t m_nHandshakeTimeoutMs = kDefaultHandshakeTimeoutMs;
    State m_nState = kIdle;
    std::unique_ptr<Socks5Stream> m_pControl;
    // Owned by m_pControl; asked for the proxy's address when the relay is
    // named as 0.0.0.0.
    TcpStream* m_pProxyConnection = nullptr;
    std::unique_ptr<Timer> m_pDeadline;
    Endpoint m_relay;
    LifeToken m_life;
};

}  // namespace quarvel
