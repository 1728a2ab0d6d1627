/*
 * Turns numeric host text or a raw socket address into a stored sockaddr, and renders that address
 * back as text. Numeric text is tried as IPv4, then IPv6; anything else leaves the length at 0, so
 * HasAddress is false and only the name and port remain for later resolution. SetAddress is the
 * one place the address is copied and the port read back from it.
 */
#include "net/endpoint.h"

#include <arpa/inet.h>

#include <cstring>

namespace quarvel {

Endpoint::Endpoint(const std::string& host, uint16_t port) : m_strHost(host), m_nPort(port) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    // IPv4 is tried first: "::1" fails it and parses as IPv6, while "example.org" fails both and
    // stores no address.
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        SetAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        SetAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    }
}

Endpoint::Endpoint(const sockaddr* address, socklen_t length) {
    SetAddress(address, length);
    m_strHost = AddressText();
}

void Endpoint::SetAddress(const sockaddr* address, socklen_t length) {
    // An oversized length is cut to the storage size, so the copy never overruns m_address.
    if (length > sizeof m_address) length = sizeof m_address;
    std::memcpy(&m_address, address, length);
    m_nLength = length;
    // For a family other than IPv4 or IPv6 the port is left as it was, 0 for an endpoint built
    // from a raw address.
    if (address->sa_family == AF_INET)
        m_nPort = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    else if (address->sa_family == AF_INET6)
        m_nPort = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
}

std::string Endpoint::AddressText() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (m_address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&m_address)->sin_addr, text, sizeof text);
    else if (m_address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&m_address)->sin6_addr, text, sizeof text);
    // Empty when the family is neither IPv4 nor IPv6.
    return text;
}

}  // namespace quarvel
