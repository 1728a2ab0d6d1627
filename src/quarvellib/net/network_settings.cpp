/*
 * Holds the engine's proxy settings and its two global rate limiters, and builds each outgoing
 * connection as a stack of streams. CreateStream opens TCP to the target or to the proxy, wraps a
 * SOCKS4, SOCKS5 or HTTP CONNECT tunnel around it when the proxy type needs one, adds TLS when
 * asked, and puts a RateLimitedStream outermost, tied to the shared download and upload limiters.
 * The proxy fields are read and written under one lock, and CreateStream works from its own copy
 * of them.
 */
#include "net/network_settings.h"

#include "core/engine_settings.h"
#include "core/error_codes.h"
#include "net/http_connect_stream.h"
#include "net/socks4_stream.h"
#include "net/socks5_stream.h"
#include "net/tcp_stream.h"
#include "net/tls_stream.h"

namespace quarvel {

namespace {

// An unknown proxy type: failing beats connecting around the proxy.
class UnsupportedStream : public Stream {
public:
    // Reports the protocol as unsupported, so the owner gets a failure rather than a connection
    // that goes around the proxy.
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
    // Heap-allocated and never deleted, so the limiter pointers handed to every stream stay valid
    // until the process ends; the local static is built once even if several threads call this
    // first at the same time.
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
                                                      const ProxySettings* proxy,
                                                      std::shared_ptr<TaskRateLimits> task) {
    // A copy, so a concurrent SetProxy cannot change the settings while the stack is being built.
    ProxySettings settings = proxy ? *proxy : GetProxy();
    Endpoint proxyEndpoint(settings.m_strHost, settings.m_nPort);
    std::unique_ptr<Stream> base;
    switch (settings.m_nType) {
    case kProxyNone:
        base = std::make_unique<TcpStream>(thread, endpoint);
        break;
    case kProxySocks4:
        base = std::make_unique<Socks4Stream>(std::make_unique<TcpStream>(thread, proxyEndpoint), endpoint,
                                              settings.m_strUser);
        break;
    case kProxySocks5:
        base = std::make_unique<Socks5Stream>(std::make_unique<TcpStream>(thread, proxyEndpoint), endpoint,
                                              settings.m_strUser, settings.m_strPassword);
        break;
    case kProxyHttp:
        // The HTTP client speaks to the proxy and sends absolute URLs.
        base = std::make_unique<TcpStream>(thread, proxyEndpoint);
        break;
    case kProxyHttpConnect:
        base = std::make_unique<HttpConnectStream>(std::make_unique<TcpStream>(thread, proxyEndpoint), endpoint,
                                                   settings.m_strUser, settings.m_strPassword);
        break;
    default:
        // This stream gets no TLS layer; its Connect fails before any byte moves.
        return std::make_unique<RateLimitedStream>(thread, std::make_unique<UnsupportedStream>(), &m_download,
                                                   &m_upload, std::move(task));
    }
    // TLS sits on top of the tunnel and is given the target's host name, not the proxy's.
    if (tls) {
        TlsOptions options;
        options.m_strCaFile = EngineSettings::Instance().CaFile();
        options.m_bVerifyPeer = EngineSettings::Instance().VerifyPeer();
        base = std::make_unique<TlsStream>(thread, std::move(base), endpoint.Host(), std::move(options));
    }
    return std::make_unique<RateLimitedStream>(thread, std::move(base), &m_download, &m_upload, std::move(task));
}

std::unique_ptr<Stream> NetworkSettings::WrapAccepted(NetworkThread* thread, std::unique_ptr<Stream> accepted) {
    // Accepted connections start with the global limits alone; a task's limits can be added later
    // through SetTaskLimits.
    return std::make_unique<RateLimitedStream>(thread, std::move(accepted), &m_download, &m_upload);
}

}  // namespace quarvel
