#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/proxy_stream.h"

namespace quarvel {

// Where a SOCKS5 connect reply stands after the bytes received so far.
struct Socks5ReplyStatus {
    enum Kind { kNeedMore, kComplete, kFailed };
    Kind m_nKind = kNeedMore;
    // kNeedMore: the length the reply has at least (5 until the address
    // type is known, then its whole length). kComplete: its whole length.
    size_t m_nLength = 0;
    // kComplete: 0 when the proxy granted the connect, else 10005022.
    // kFailed: 10005021 for an unknown address type, 10001010 for a reply
    // longer than `limit`.
    int32_t m_nError = 0;
};

// Reads the reply to a SOCKS5 connect from its first bytes: version,
// reply field, reserved, address type, then the bound address (4 bytes,
// a length byte and a name, or 16 bytes) and a 2-byte port. Bytes past
// the reply are not looked at.
Socks5ReplyStatus ReadSocks5ConnectReply(std::string_view bytes, size_t limit);

// An address as SOCKS5 writes it in replies and relayed datagrams.
struct Socks5Address {
    enum Type : uint8_t { kIpv4 = 1, kName = 3, kIpv6 = 4 };
    uint8_t m_nType = 0;
    // An address for kIpv4 and kIpv6; for kName the host name as sent.
    Endpoint m_endpoint;
};

// Reads an address from its type byte on: 4 bytes, a length byte and a
// name, or 16 bytes, then a big-endian port. The bytes it took, or 0 when
// they are cut short or the type is unknown.
size_t ReadSocks5Address(std::string_view bytes, Socks5Address& out);
// Writes one: type 1 for IPv4 (an IPv4-mapped IPv6 address included), 4
// for IPv6, 3 for a host name. False, writing nothing, for a name that is
// empty or longer than 255 bytes.
bool AppendSocks5Address(std::string& out, const Endpoint& endpoint);

// A tunnel through a SOCKS5 proxy, offering no authentication and
// user/password authentication.
class Socks5Stream : public ProxyStream {
public:
    // What the request asks of the proxy. A UDP association names the
    // address our datagrams will come from and gets the relay's address back;
    // the stream then only carries the association's life.
    enum Command : uint8_t { kCommandConnect = 1, kCommandUdpAssociate = 3 };

    enum State {
        kConnectingToProxy,
        kAwaitingMethod,
        kAwaitingAuthResult,
        kAwaitingRequestReply,
        kEstablished,
        kFailed,
    };

    Socks5Stream(std::unique_ptr<Stream> proxy, const Endpoint& target, std::string user, std::string password,
                 Command command = kCommandConnect);

    State GetState() const { return m_nState; }
    // From the final reply, once complete: its reply field (0 granted), and
    // the address it binds (only when granted).
    uint8_t ReplyField() const { return m_nReplyField; }
    const Socks5Address& Bound() const { return m_bound; }

private:
    void SetState(State state);
    void SendRequest();
    void OnMethodReply();
    void OnAuthReply();
    void OnRequestReply();
    void Refuse(int32_t code);

    void OnProxyConnected() override;
    void OnReply() override;

    Command m_nCommand;
    State m_nState = kConnectingToProxy;
    uint8_t m_nReplyField = 0;
    Socks5Address m_bound;
};

}  // namespace quarvel
