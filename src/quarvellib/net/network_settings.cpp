#include "net/network_settings.h"

namespace quarvel {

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

}  // namespace quarvel
