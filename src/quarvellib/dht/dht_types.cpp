/*
 * Converts ids and endpoints between their in-memory forms and bytes or text: ids as five
 * big-endian words, endpoints as 16-byte IPv6 addresses with IPv4 mapped into them.
 */
#include "dht/dht_types.h"

#include <cstdio>

namespace quarvel {

// Reads 20 bytes from `bytes`, four per word, most significant first, so the first byte lands in
// the top bits of word 0.
DhtId DhtId::FromBytes(const uint8_t* bytes) {
    DhtId id;
    for (size_t i = 0; i < 5; ++i) {
        const uint8_t* b = bytes + i * 4;
        id.m_words[i] = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    }
    return id;
}

DhtId DhtId::FromString(std::string_view bytes) {
    if (bytes.size() != 20) return DhtId{};
    return FromBytes(reinterpret_cast<const uint8_t*>(bytes.data()));
}

void DhtId::ToBytes(uint8_t* out) const {
    for (size_t i = 0; i < 5; ++i) {
        out[i * 4] = static_cast<uint8_t>(m_words[i] >> 24);
        out[i * 4 + 1] = static_cast<uint8_t>(m_words[i] >> 16);
        out[i * 4 + 2] = static_cast<uint8_t>(m_words[i] >> 8);
        out[i * 4 + 3] = static_cast<uint8_t>(m_words[i]);
    }
}

std::string DhtId::ToString() const {
    std::string out(20, '\0');
    ToBytes(reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

std::string DhtId::ToHex() const {
    char text[41];
    // Each call writes eight hex digits and a terminator into a nine-byte window, and the next
    // call overwrites that terminator. The last terminator lands in text[40], outside the 40
    // characters returned.
    for (size_t i = 0; i < 5; ++i) std::snprintf(text + i * 8, 9, "%08x", m_words[i]);
    return std::string(text, 40);
}

DhtEndpoint DhtEndpoint::FromIpv4(uint32_t address, uint16_t port) {
    DhtEndpoint e;
    // Builds the v4-mapped form ::ffff:a.b.c.d. For example, 0x7F000001 puts 7F 00 00 01 in bytes
    // 12 to 15.
    e.m_address[10] = 0xFF;
    e.m_address[11] = 0xFF;
    e.m_address[12] = static_cast<uint8_t>(address >> 24);
    e.m_address[13] = static_cast<uint8_t>(address >> 16);
    e.m_address[14] = static_cast<uint8_t>(address >> 8);
    e.m_address[15] = static_cast<uint8_t>(address);
    e.m_nPort = port;
    return e;
}

bool DhtEndpoint::IsIpv4() const {
    for (size_t i = 0; i < 10; ++i)
        if (m_address[i] != 0) return false;
    return m_address[10] == 0xFF && m_address[11] == 0xFF;
}

uint32_t DhtEndpoint::Ipv4() const {
    if (!IsIpv4()) return 0;
    return (uint32_t{m_address[12]} << 24) | (uint32_t{m_address[13]} << 16) | (uint32_t{m_address[14]} << 8) |
           uint32_t{m_address[15]};
}

std::string DhtEndpoint::ToText() const {
    char text[64];
    if (IsIpv4()) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", m_address[12], m_address[13], m_address[14], m_address[15],
                      m_nPort);
        return text;
    }
    std::string out = "[";
    // Prints eight hex groups with no zero compression, so the loopback address appears as
    // [0:0:0:0:0:0:0:1]:6881.
    for (size_t i = 0; i < 16; i += 2) {
        std::snprintf(text, sizeof text, "%s%x", i ? ":" : "", (m_address[i] << 8) | m_address[i + 1]);
        out += text;
    }
    std::snprintf(text, sizeof text, "]:%u", m_nPort);
    return out + text;
}

}  // namespace quarvel
