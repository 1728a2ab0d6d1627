#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/proxy_stream.h"

namespace quarvel {

// The status of a proxy's answer to CONNECT: the whole head up to its
// empty line. False when the status line or a header line is malformed.
bool ParseConnectReplyStatus(std::string_view head, int32_t& status);

// A tunnel through an HTTP proxy opened with CONNECT; the proxy login, when
// there is one, goes as Basic credentials to the proxy only.
class HttpConnectStream : public ProxyStream {
public:
    enum State { kConnectingToProxy, kAwaitingReplyHead, kEstablished, kFailed };

    HttpConnectStream(std::unique_ptr<Stream> proxy, const Endpoint& target, std::string user,
                      std::string password);

private:
    void SetState(State state);
    std::string Request() const;
    void OnProxyConnected() override;
    void OnReply() override;

    State m_nState = kConnectingToProxy;
};

}  // namespace quarvel
