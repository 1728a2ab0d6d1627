#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace quarvel {

// A socket address, or a host name and port kept for resolution at connect time.
class Endpoint {
public:
    Endpoint() = default;
    // A numeric IPv4 or IPv6 text is stored as an address; anything else as a host name.
    Endpoint(const std::string& host, uint16_t port);
    Endpoint(const sockaddr* address, socklen_t length);

    bool HasAddress() const { return m_nLength != 0; }
    const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    socklen_t AddressLength() const { return m_nLength; }
    int Family() const { return m_address.ss_family; }
    const std::string& Host() const { return m_strHost; }
    uint16_t Port() const { return m_nPort; }
    // The address as text ("127.0.0.1", "::1"); empty without an address.
    std::string AddressText() const;
    void SetAddress(const sockaddr* address, socklen_t length);

private:
    sockaddr_storage m_address{};
    socklen_t m_nLength = 0;
    std::string m_strHost;
    uint16_t m_nPort = 0;
};

}  // namespace quarvel
