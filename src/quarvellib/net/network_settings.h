#pragma once
#include <cstdint>
#include <string>

#include "core/thread.h"

namespace quarvel {

struct ProxySettings {
    int32_t m_nType = 0;  // 0 none, 1 SOCKS4, 2 SOCKS5, 3 HTTP, 4 HTTP CONNECT
    std::string m_strHost;
    uint16_t m_nPort = 0;
    std::string m_strUser;
    std::string m_strPassword;
};

// Engine-wide network settings: the proxy every connection goes through.
// Created on first use, never destroyed.
class NetworkSettings {
public:
    static NetworkSettings& Instance();

    void SetProxy(int32_t type, const std::string& host, uint16_t port);
    void SetProxyLogin(const std::string& user, const std::string& password);
    ProxySettings GetProxy();

private:
    NetworkSettings() = default;
    CriticalSection m_lock;
    ProxySettings m_proxy;
};

}  // namespace quarvel
