#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarvel {

// A node id or info-hash: 20 bytes, held as five 32-bit words in big-endian
// significance so that XOR distance and comparisons go word by word. On the
// wire and in files it is always the plain 20 bytes.
struct DhtId {
    std::array<uint32_t, 5> m_words{};

    static DhtId FromBytes(const uint8_t* bytes);
    // Exactly 20 bytes, else the zero id.
    static DhtId FromString(std::string_view bytes);
    void ToBytes(uint8_t* out) const;
    std::string ToString() const;
    std::string ToHex() const;
    bool operator==(const DhtId&) const = default;
    auto operator<=>(const DhtId&) const = default;
};

// An IPv6 address (IPv4 as a v4-mapped address) and a port.
struct DhtEndpoint {
    std::array<uint8_t, 16> m_address{};
    uint16_t m_nPort = 0;

    // `address` in host order: 127.0.0.1 is 0x7F000001.
    static DhtEndpoint FromIpv4(uint32_t address, uint16_t port);
    bool IsIpv4() const;
    uint32_t Ipv4() const;  // host order; 0 for IPv6
    // "1.2.3.4:6881" or "[::1]:6881".
    std::string ToText() const;
    bool operator==(const DhtEndpoint&) const = default;
    auto operator<=>(const DhtEndpoint&) const = default;
};

}  // namespace quarvel
