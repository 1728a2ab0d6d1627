#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bittorrent/source_record.h"

namespace quarvel {

struct PeerAddress {
    uint32_t m_nAddress = 0;  // IPv4, host byte order
    uint16_t m_nPort = 0;
    bool operator==(const PeerAddress&) const = default;
};

// One BitTorrent peer a task knows of (source type 5). The connection
// manager files these; a connection reads and updates its own. The text is
// empty for a peer from a peer source and becomes the remote's peer id once
// a handshake completed (so it becomes the address text).
class PeerInfo : public SourceRecord {
public:
    PeerInfo() : SourceRecord(kSourcePeer) {}

    // The text when set, else "a.b.c.d:port" of the first address.
    std::string AddressText() const override;
    // First address (4 bytes, network order) and port (2 bytes, big-endian).
    std::string Key() const override;
    bool MayConnect() const override { return m_vecConnections.empty(); }
    // The first address, host order; 0 when none.
    uint32_t Address() const { return m_vecAddresses.empty() ? 0 : m_vecAddresses.front().m_nAddress; }
    // "a.b.c.d" of an address.
    static std::string DottedAddress(uint32_t address);

    std::vector<PeerAddress> m_vecAddresses;
    bool m_bExtensionProtocol = false;
    bool m_bFastExtension = false;
    uint8_t m_nPexFlags = 0;
    int32_t m_nFailures = 0;  // connects that never got to a handshake
    // Learnt while connecting: a uTP connect to the peer went unanswered, so
    // later connects go straight to TCP; and which transport the current
    // connection uses.
    mutable bool m_bUtpRefused = false;
    mutable bool m_bOverUtp = false;
};

}  // namespace quarvel
