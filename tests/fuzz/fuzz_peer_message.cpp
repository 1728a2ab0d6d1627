// What a peer sends: a handshake, then messages, fed to the reader whole and
// in pieces of a size the first byte's low five bits pick; its next two bits
// pick the torrent's piece count (none, small, just past the common bitfield
// limit, large). Both must read the same messages, every one within the
// length limits, with the buffer bounded; extension payloads go through
// their own parsers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bittorrent/extension_messages.h"
#include "bittorrent/peer_message.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

struct Outcome {
    std::vector<std::string> items;  // id and payload (or block) of each message
    bool invalid = false;
};

constexpr int64_t kPieceCounts[] = {-1, 12, 262137, 270000};

Outcome Read(std::string_view bytes, size_t step, int64_t pieces) {
    quarvel::PeerMessageReader reader(true);
    if (pieces >= 0) reader.SetPieceCount(pieces);
    const size_t longest = std::max<size_t>(quarvel::kMaxPeerMessageLength, reader.MaxLength(quarvel::kMsgBitfield));
    Outcome outcome;
    size_t at = 0;
    for (;;) {
        // Everything buffered first.
        for (;;) {
            if (reader.ExpectsHandshake()) {
                quarvel::PeerHandshake handshake;
                if (reader.NextHandshake(handshake) != quarvel::PeerMessageReader::kMessage) break;
                Check(handshake.m_strReserved.size() == 8 && handshake.m_strInfoHash.size() == 20 &&
                      handshake.m_strPeerId.size() == 20);
                outcome.items.push_back("H" + handshake.m_strInfoHash + handshake.m_strPeerId);
                continue;
            }
            quarvel::PeerMessage message;
            quarvel::PeerMessageReader::Result result = reader.Next(message);
            if (result == quarvel::PeerMessageReader::kInvalid) {
                outcome.invalid = true;
                return outcome;
            }
            if (result == quarvel::PeerMessageReader::kNeedMore) break;
            std::string item(1, static_cast<char>(message.m_nId));
            if (message.m_nId == quarvel::kMsgPiece) {
                Check(message.m_strBlock.size() <= quarvel::kMaxPeerBlockLength);
                item += std::to_string(message.m_nIndex) + ":" + std::to_string(message.m_nBegin) + ":" +
                        message.m_strBlock;
            } else {
                Check(message.m_payload.size() < reader.MaxLength(message.m_nId));
                item += message.m_payload;
                if (message.m_nId == quarvel::kMsgExtended && !message.m_payload.empty()) {
                    quarvel::ExtensionHandshake handshake;
                    std::vector<quarvel::PexPeer> peers;
                    quarvel::ParseExtensionHandshake(message.m_payload.substr(1), handshake);
                    if (quarvel::ParsePeerExchange(message.m_payload.substr(1), peers)) Check(peers.size() < 32768 / 6);
                }
            }
            outcome.items.push_back(item);
        }
        Check(reader.Capacity() <= 2 * (longest + 5));
        if (at == bytes.size()) return outcome;
        size_t room = 0;
        char* buffer = reader.ReadBuffer(room);
        Check(room > 0);
        size_t count = std::min({room, step, bytes.size() - at});
        std::copy(bytes.data() + at, bytes.data() + at + count, buffer);
        reader.Commit(count);
        at += count;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t step = data[0] % 32 + 1;
    int64_t pieceCount = kPieceCounts[data[0] >> 5 & 3];
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    Outcome whole = Read(bytes, bytes.size() + 1, pieceCount);
    Outcome pieces = Read(bytes, step, pieceCount);
    Check(whole.invalid == pieces.invalid);
    Check(whole.items == pieces.items);
    return 0;
}
