#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bitfield.h"

namespace quarvel {

enum PeerMessageId : int32_t {
    kMsgKeepAlive = -1,
    kMsgChoke = 0,
    kMsgUnchoke = 1,
    kMsgInterested = 2,
    kMsgNotInterested = 3,
    kMsgHave = 4,
    kMsgBitfield = 5,
    kMsgRequest = 6,
    kMsgPiece = 7,
    kMsgCancel = 8,
    kMsgPort = 9,
    kMsgSuggestPiece = 13,
    kMsgHaveAll = 14,
    kMsgHaveNone = 15,
    kMsgRejectRequest = 16,
    kMsgAllowedFast = 17,
    kMsgExtended = 20,
};

// Limits on what a peer may send: any message but a piece or a bitfield at
// most 32768 bytes, a piece's block at most 131072, a bitfield as long as
// the torrent's (PeerMessageReader::SetPieceCount).
constexpr uint32_t kMaxPeerMessageLength = 32768;
constexpr uint32_t kMaxPeerBlockLength = 131072;

constexpr std::string_view kProtocolName = "BitTorrent protocol";
// Reserved bits: byte 5 bit 0x10 extension protocol, byte 7 bit 0x04 Fast.
constexpr size_t kExtensionByte = 5;
constexpr uint8_t kExtensionBit = 0x10;
constexpr size_t kFastByte = 7;
constexpr uint8_t kFastBit = 0x04;

struct PeerHandshake {
    std::string m_strProtocol;
    std::string m_strReserved;  // 8 bytes
    std::string m_strInfoHash;  // 20 bytes
    std::string m_strPeerId;    // 20 bytes
    bool Extension() const { return (static_cast<uint8_t>(m_strReserved[kExtensionByte]) & kExtensionBit) != 0; }
    bool Fast() const { return (static_cast<uint8_t>(m_strReserved[kFastByte]) & kFastBit) != 0; }
};

std::string EncodeHandshake(std::string_view infoHash, std::string_view peerId, bool extension, bool fast);

// One message read from a peer. For a piece, `m_strBlock` holds the block
// (the caller may move it out); for the others `m_payload` is the bytes
// after the id, valid until the reader is used again.
struct PeerMessage {
    int32_t m_nId = kMsgKeepAlive;
    std::string_view m_payload;
    uint32_t m_nIndex = 0;  // piece
    uint32_t m_nBegin = 0;  // piece
    std::string m_strBlock;
};

// Cuts a peer's byte stream into the handshake and then messages, enforcing
// the length limits before anything is buffered. Bytes go straight into the
// reader: ReadBuffer names where the next bytes belong (inside a piece's
// block once its header is read, so the block is not copied again).
class PeerMessageReader {
public:
    enum Result { kMessage = 0, kNeedMore = 1, kInvalid = 2 };

    // The first thing read is a handshake (outgoing connections).
    explicit PeerMessageReader(bool handshakeFirst = false);

    // Sizes the bitfield limit from the torrent: one bit a piece, plus the
    // id. Until called a bitfield obeys the common limit. A torrent of more
    // than 262,136 pieces has a longer bitfield than that limit.
    void SetPieceCount(int64_t pieces);
    // The longest length field accepted for a message with this id.
    uint64_t MaxLength(int32_t id) const;

    // Room for the next bytes from the stream; never empty.
    char* ReadBuffer(size_t& room);
    void Commit(size_t count);
    // Stops at the first whole item; kNeedMore when none is buffered.
    Result NextHandshake(PeerHandshake& handshake);
    Result Next(PeerMessage& message);
    bool ExpectsHandshake() const { return m_bHandshake; }
    // Bytes of the current piece block received so far (for rate counting).
    size_t BufferedBytes() const { return m_nEnd - m_nStart; }
    size_t Capacity() const { return m_buffer.size(); }

private:
    void Reserve(size_t total);
    uint32_t PeekUint32(size_t at) const;

    bool m_bHandshake;
    uint64_t m_nMaxBitfieldLength = kMaxPeerMessageLength;
    std::string m_buffer;
    size_t m_nStart = 0;  // first unread byte
    size_t m_nEnd = 0;    // one past the last received byte
    // Inside a piece: the header is read, the block is being filled.
    bool m_bInBlock = false;
    PeerMessage m_piece;
    size_t m_nBlockFilled = 0;
};

// Big-endian 32-bit at `at`; the caller checks the length.
uint32_t ReadUint32(std::string_view bytes, size_t at);
void AppendUint32(std::string& out, uint32_t value);

void AppendKeepAlive(std::string& out);
void AppendSimple(std::string& out, PeerMessageId id);
void AppendIndexMessage(std::string& out, PeerMessageId id, uint32_t index);  // have, suggest, allowed fast
void AppendBitfield(std::string& out, const Bitfield& bits);
void AppendBlockMessage(std::string& out, PeerMessageId id, uint32_t index, uint32_t begin, uint32_t length);
// The 13 bytes before a piece's block.
void AppendPieceHeader(std::string& out, uint32_t index, uint32_t begin, uint32_t length);
void AppendExtended(std::string& out, uint8_t extensionId, std::string_view payload);

}  // namespace quarvel
