#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "net/proxy_stream.h"

namespace quarvel {

// A tunnel through a SOCKS4 proxy; a target given by name is sent in the
// 4a form, for the proxy to resolve.
class Socks4Stream : public ProxyStream {
public:
    enum State { kConnectingToProxy, kAwaitingGrant, kEstablished, kFailed };

    Socks4Stream(std::unique_ptr<Stream> proxy, const Endpoint& target, std::string userId);

private:
    std::string Request() const;
    void SetState(State state);
    void OnProxyConnected() override;
    void OnReply() override;

    State m_nState = kConnectingToProxy;
};

}  // namespace quarvel
