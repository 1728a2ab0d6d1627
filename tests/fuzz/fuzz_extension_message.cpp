// An extension message's payload (after the extension id) as each reader
// sees it: the extension handshake, peer exchange and ut_metadata. What
// parses must hold what the bytes describe and nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bittorrent/extension_messages.h"
#include "bittorrent/metadata_pieces.h"
#include "text/text.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view payload(reinterpret_cast<const char*>(data), size);

    quarvel::ExtensionHandshake handshake;
    if (quarvel::ParseExtensionHandshake(payload, handshake)) {
        Check(handshake.m_strClient.empty() || quarvel::IsValidUtf8(handshake.m_strClient));
        Check(handshake.m_strClient.size() < size);
    }

    std::vector<quarvel::PexPeer> peers;
    if (quarvel::ParsePeerExchange(payload, peers)) Check(peers.size() * 6 < size);

    quarvel::MetadataMessage message;
    if (quarvel::ParseMetadataMessage(payload, message)) {
        // The data is the tail of the payload, and only a data message has any.
        Check(message.m_data.empty() || message.m_nType == quarvel::kMetadataData);
        if (message.m_nType == quarvel::kMetadataData) {
            Check(message.m_data.data() + message.m_data.size() == payload.data() + payload.size() ||
                  message.m_data.empty());
        }
        // What we send back names the same piece.
        quarvel::MetadataMessage reject;
        Check(quarvel::ParseMetadataMessage(
            quarvel::EncodeMetadataMessage(quarvel::kMetadataReject, message.m_nPiece), reject));
        Check(reject.m_nPiece == message.m_nPiece && reject.m_nType == quarvel::kMetadataReject);
        // A piece index and a size from the peer go into a table only where
        // they fit it.
        quarvel::MetadataPieces table;
        if (table.Create(message.m_nTotalSize)) {
            bool kept = table.Fill(message.m_nPiece, message.m_data);
            Check(!kept || (message.m_nPiece >= 0 && message.m_nPiece < table.Count() &&
                            static_cast<int64_t>(message.m_data.size()) == table.ExpectedLength(message.m_nPiece)));
            Check(table.BytesReceived() <= message.m_nTotalSize);
        }
    }
    return 0;
}
