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

// A tunnel through a SOCKS5 proxy, offering no authentication and
// user/password authentication.
class Socks5Stream : public ProxyStream {
public:
    enum State {
        kConnectingToProxy,
        kAwaitingMethod,
        kAwaitingAuthResult,
        kAwaitingConnectReply,
        kEstablished,
        kFailed,
    };

    Socks5Stream(std::unique_ptr<Stream> proxy, const Endpoint& target, std::string user, std::string password);

private:
    void SetState(State state);
    void SendConnectRequest();
    void OnMethodReply();
    void OnAuthReply();
    void OnConnectReply();
    void Refuse(int32_t code);

    void OnProxyConnected() override;
    void OnReply() override;

    State m_nState = kConnectingToProxy;
};

}  // namespace quarvel
