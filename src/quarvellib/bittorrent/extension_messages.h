#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bittorrent/peer_info.h"

namespace quarvel {

// Extension ids we assign: ut_pex on download connections, ut_metadata on
// the metadata connections of magnet tasks.
constexpr uint8_t kExtensionHandshakeId = 0;
constexpr uint8_t kOurUtPexId = 2;
constexpr uint8_t kOurUtMetadataId = 3;

// Metadata travels in pieces of this size; the last may be shorter.
constexpr int64_t kMetadataPieceSize = 16384;

// The longest "v" kept as the client text; a longer one is dropped.
constexpr size_t kMaxClientText = 64;

struct ExtensionHandshake {
    int64_t m_nUtMetadata = 0;  // the remote's ids; 0 when absent
    int64_t m_nUtPex = 0;
    std::string m_strClient;  // "v" when it is valid UTF-8, else empty
    int64_t m_nMetadataSize = -1;  // top-level "metadata_size"; -1 when absent or not an integer
};

// {"m": {"ut_pex": 2}, "v": "Pellago 1.1.10"}; with a positive
// `metadataSize` also {"m": {"ut_metadata": 3}, "metadata_size": size}: we
// serve the info dictionary to peers that only have a magnet link. Without
// `peerExchange` (a private torrent) ut_pex is not offered.
std::string EncodeExtensionHandshake(int64_t metadataSize = 0, bool peerExchange = true);
// {"m": {"ut_metadata": 3}}: a metadata connection serves nothing.
std::string EncodeMetadataHandshake();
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

enum MetadataMessageType : int64_t { kMetadataRequest = 0, kMetadataData = 1, kMetadataReject = 2 };

struct MetadataMessage {
    int64_t m_nType = -1;
    int64_t m_nPiece = -1;
    int64_t m_nTotalSize = -1;  // data messages only
    std::string_view m_data;    // the bytes after the dictionary, in `payload`
};
// A ut_metadata message (the bytes after the extension id). False (the
// connection closes) when it is not a dictionary, lacks an integer
// "msg_type" or "piece", or is a data message without an integer
// "total_size". Other message types are returned for the caller to ignore.
bool ParseMetadataMessage(std::string_view payload, MetadataMessage& out);
// {"msg_type": 0 (request) or 2 (reject), "piece": piece}
std::string EncodeMetadataMessage(int64_t type, int64_t piece);
// {"msg_type": 1, "piece": piece, "total_size": totalSize}; the piece's
// bytes follow the dictionary.
std::string EncodeMetadataData(int64_t piece, int64_t totalSize);

}  // namespace quarvel
