#include "net/network_settings.h"

#include "core/error_codes.h"
#include "net/tcp_stream.h"

namespace quarvel {

namespace {

// Stands for a layer this build cannot make: it fails its connect.
class UnsupportedStream : public Stream {
public:
    int Connect() override {
        SetError(kErrorNotSupportedProtocol);
        return kFailed;
    }
    int Read(char*, size_t, size_t& count) override { return count = 0, kFailed; }
    int Write(const char*, size_t, size_t& count) override { return count = 0, kFailed; }
    void Close() override {}
};

}  // namespace

NetworkSettings& NetworkSettings::Instance() {
    static NetworkSettings* settings = new NetworkSettings;  // never destroyed
    return *settings;
}

void NetworkSettings::SetProxy(int32_t type, const std::string& host, uint16_t port) {
    ScopedLock lock(m_lock);
    m_proxy.m_nType = type;
    m_proxy.m_strHost = host;
    m_proxy.m_nPort = port;
}

void NetworkSettings::SetProxyLogin(const std::string& user, const std::string& password) {
    ScopedLock lock(m_lock);
    m_proxy.m_strUser = user;
    m_proxy.m_strPassword = password;
}

ProxySettings NetworkSettings::GetProxy() {
    ScopedLock lock(m_lock);
    return m_proxy;
}

std::unique_ptr<Stream> NetworkSettings::CreateStream(NetworkThread* thread, const Endpoint& endpoint, bool tls,
                                                      const ProxySettings* proxy) {
    ProxySettings settings = proxy ? *proxy : GetProxy();
    std::unique_ptr<Stream> base;
    switch (settings.m_nType) {
    case kProxyNone:
        base = std::make_unique<TcpStream>(thread, endpoint);
        break;
    case kProxyHttp:
        // The HTTP client speaks to the proxy and sends absolute URLs.
        base = std::make_unique<TcpStream>(thread, Endpoint(settings.m_strHost, settings.m_nPort));
        break;
    default:
        base = std::make_unique<UnsupportedStream>();
        break;
    }
    if (tls) base = std::make_unique<UnsupportedStream>();
    return std::make_unique<RateLimitedStream>(thread, std::move(base), &m_download, &m_upload);
}

}  // namespace quarvel
