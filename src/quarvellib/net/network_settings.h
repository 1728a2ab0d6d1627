#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/network_thread.h"
#include "core/thread.h"
#include "net/endpoint.h"
#include "net/rate_limiter.h"
#include "net/stream.h"

namespace quarvel {

enum ProxyType : int32_t {
    kProxyNone = 0,
    kProxySocks4 = 1,
    kProxySocks5 = 2,
    kProxyHttp = 3,
    kProxyHttpConnect = 4,
};

struct ProxySettings {
    int32_t m_nType = kProxyNone;
    std::string m_strHost;
    uint16_t m_nPort = 0;
    std::string m_strUser;
    std::string m_strPassword;
};

// Engine-wide network settings: the proxy and the two global rate limits.
// Created on first use, never destroyed.
class NetworkSettings {
public:
    static NetworkSettings& Instance();

    void SetProxy(int32_t type, const std::string& host, uint16_t port);
    void SetProxyLogin(const std::string& user, const std::string& password);
    ProxySettings GetProxy();
    // Bytes per second; 0 or less is unlimited.
    void SetDownloadLimit(int64_t bytesPerSecond) { m_download.SetLimit(bytesPerSecond); }
    void SetUploadLimit(int64_t bytesPerSecond) { m_upload.SetLimit(bytesPerSecond); }
    RateLimiter& DownloadLimiter() { return m_download; }
    RateLimiter& UploadLimiter() { return m_upload; }

    // Engine thread. The stack for one connection: TCP or a proxy tunnel,
    // TLS when asked, always inside the rate limiter. `proxy` overrides the
    // settings' proxy when given; `task` adds the limits of the task the
    // connection works for.
    std::unique_ptr<Stream> CreateStream(NetworkThread* thread, const Endpoint& endpoint, bool tls,
                                         const ProxySettings* proxy = nullptr,
                                         std::shared_ptr<TaskRateLimits> task = nullptr);

    // Engine thread. An accepted connection inside the rate limiter.
    std::unique_ptr<Stream> WrapAccepted(NetworkThread* thread, std::unique_ptr<Stream> accepted);

private:
    NetworkSettings() = default;
    CriticalSection m_lock;
    ProxySettings m_proxy;
    RateLimiter m_download;
    RateLimiter m_upload;
};

}  // namespace quarvel
