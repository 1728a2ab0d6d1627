/*
 * Text and binary-key forms of a peer's first IPv4 address.
 */
#include "bittorrent/peer_info.h"

namespace quarvel {

std::string PeerInfo::DottedAddress(uint32_t address) {
    // The top byte is the first octet: 0x7F000001 gives 127.0.0.1.
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::string PeerInfo::AddressText() const {
    if (!m_strText.empty()) return m_strText;
    if (m_vecAddresses.empty()) return {};
    return DottedAddress(m_vecAddresses.front().m_nAddress) + ":" + std::to_string(m_vecAddresses.front().m_nPort);
}

std::string PeerInfo::Key() const {
    if (m_vecAddresses.empty()) return {};
    uint32_t a = m_vecAddresses.front().m_nAddress;
    uint16_t p = m_vecAddresses.front().m_nPort;
    return {static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8), static_cast<char>(a),
            static_cast<char>(p >> 8), static_cast<char>(p)};
}

}  // namespace quarvel
