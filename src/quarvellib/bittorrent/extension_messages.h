#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bittorrent/peer_info.h"

namespace quarvel {

// Extension ids we assign on download connections.
constexpr uint8_t kExtensionHandshakeId = 0;
constexpr uint8_t kOurUtPexId = 2;

struct ExtensionHandshake {
    int64_t m_nUtMetadata = 0;  // the remote's ids; 0 when absent
    int64_t m_nUtPex = 0;
    std::string m_strClient;  // "v" when it is valid UTF-8, else empty
};

// {"m": {"ut_pex": 2}, "v": "Pellago 1.1.10"}
std::string EncodeExtensionHandshake();
// Never fails on content: missing or mistyped keys are left out. False only
// when the payload is not a bencoded dictionary.
bool ParseExtensionHandshake(std::string_view dictionary, ExtensionHandshake& out);

struct PexPeer {
    PeerAddress m_address;
    uint8_t m_nFlags = 0;
};
// A ut_pex message's dictionary. False (the connection closes) when it is
// not a dictionary or "added" is not a whole number of 6-byte entries.
bool ParsePeerExchange(std::string_view dictionary, std::vector<PexPeer>& out);

}  // namespace quarvel
