#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace quarvel {

struct PeerAddress {
    uint32_t m_nAddress = 0;  // IPv4, host byte order
    uint16_t m_nPort = 0;
    bool operator==(const PeerAddress&) const = default;
};

// One BitTorrent peer a task knows of (source type 5). The connection
// manager files these; a connection reads and updates its own.
struct PeerInfo {
    std::vector<PeerAddress> m_vecAddresses;
    // Empty for a peer from a peer source; the remote's peer id once a
    // handshake completed (so it becomes the address text).
    std::string m_strText;
    bool m_bExtensionProtocol = false;
    bool m_bFastExtension = false;
    uint8_t m_nPexFlags = 0;
    // Cleared when the peer's connection gives up for good.
    bool m_bUsable = true;
    int32_t m_nAttemptLimit = 1;
    int64_t m_nRetryDelayMs = 5000;
    int32_t m_nFailures = 0;  // connects that never got to a handshake

    // The text when set, else "a.b.c.d:port" of the first address.
    std::string AddressText() const;
    // First address (4 bytes, network order) and port (2 bytes, big-endian).
    std::string Key() const;
    // "a.b.c.d" of an address.
    static std::string DottedAddress(uint32_t address);
};

}  // namespace quarvel
