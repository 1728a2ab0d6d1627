/*
 * Frames BitTorrent wire messages. PeerMessageReader takes bytes in a fixed order of calls:
 * ReadBuffer gives room, the caller writes up to that much and calls Commit, then NextHandshake
 * once and Next repeatedly pull whole messages until kNeedMore. Unread bytes sit between m_nStart
 * and m_nEnd of one growable buffer, except a piece's block, which is filled in place in a pooled
 * buffer.
 */
#include "bittorrent/peer_message.h"

#include "bittorrent/block_pool.h"

#include <algorithm>
#include <cstring>

namespace quarvel {

namespace {
constexpr size_t kInitialBuffer = 128;
constexpr size_t kPieceHeader = 13;  // length, id, index, begin
}  // namespace

uint32_t ReadUint32(std::string_view bytes, size_t at) {
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    // Big-endian: the bytes 00 00 01 02 read as 258. The caller must have four bytes from at.
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

void AppendUint32(std::string& out, uint32_t value) {
    char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                     static_cast<char>(value)};
    out.append(bytes, 4);
}

std::string EncodeHandshake(std::string_view infoHash, std::string_view peerId, bool extension, bool fast) {
    std::string out;
    out.reserve(68);
    out += static_cast<char>(kProtocolName.size());
    out += kProtocolName;
    // Eight reserved bytes, with the extension and fast bits set only when asked.
    std::string reserved(8, '\0');
    if (extension) reserved[kExtensionByte] = static_cast<char>(kExtensionBit);
    if (fast) reserved[kFastByte] = static_cast<char>(kFastBit);
    out += reserved;
    out += infoHash;
    out += peerId;
    return out;
}

// ---- reader ----

PeerMessageReader::PeerMessageReader(bool handshakeFirst)
    : m_bHandshake(handshakeFirst), m_buffer(kInitialBuffer, '\0') {}

void PeerMessageReader::SetPieceCount(int64_t pieces) {
    // Largest accepted bitfield length: the id byte plus one bit per piece rounded up, so 100
    // pieces give 13 + 1 = 14; a negative count is taken as 0.
    m_nMaxBitfieldLength = static_cast<uint64_t>(std::max<int64_t>(pieces, 0) + 7) / 8 + 1;
}

uint64_t PeerMessageReader::MaxLength(int32_t id) const {
    if (id == kMsgPiece) return 9 + uint64_t{kMaxPeerBlockLength};
    if (id == kMsgBitfield) return m_nMaxBitfieldLength;
    return kMaxPeerMessageLength;
}

uint32_t PeerMessageReader::PeekUint32(size_t at) const { return ReadUint32(m_buffer, at); }

void PeerMessageReader::Reserve(size_t total) {
    // Unread bytes move to the front first, so total counts from the first unread byte; growth at
    // least doubles the buffer.
    if (m_nStart > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_nStart, m_nEnd - m_nStart);
        m_nEnd -= m_nStart;
        m_nStart = 0;
    }
    if (m_buffer.size() < total) m_buffer.resize(std::max(total, m_buffer.size() * 2));
}

char* PeerMessageReader::ReadBuffer(size_t& room) {
    // Inside a piece block the caller writes straight into the block's own buffer, and room ends
    // where the block ends, so no later message lands in it.
    if (m_bInBlock) {
        room = m_piece.m_strBlock.size() - m_nBlockFilled;
        return m_piece.m_strBlock.data() + m_nBlockFilled;
    }
    // A buffer filled to its end is compacted or grown to give at least one byte of room.
    if (m_nEnd == m_buffer.size()) Reserve(m_nEnd - m_nStart + 1);
    room = m_buffer.size() - m_nEnd;
    return m_buffer.data() + m_nEnd;
}

void PeerMessageReader::Commit(size_t count) {
    if (m_bInBlock)
        m_nBlockFilled += count;
    else
        m_nEnd += count;
}

PeerMessageReader::Result PeerMessageReader::NextHandshake(PeerHandshake& handshake) {
    if (!m_bHandshake) return kInvalid;
    size_t available = m_nEnd - m_nStart;
    if (available < 1) return kNeedMore;
    size_t nameLength = static_cast<unsigned char>(m_buffer[m_nStart]);
    // The name plus 48 bytes (reserved 8, hash 20, id 20), so a 19-byte name needs 68 bytes.
    size_t total = 1 + nameLength + 48;
    if (available < total) {
        Reserve(total);
        return kNeedMore;
    }
    std::string_view bytes(m_buffer.data() + m_nStart + 1, total - 1);
    handshake.m_strProtocol.assign(bytes.substr(0, nameLength));
    handshake.m_strReserved.assign(bytes.substr(nameLength, 8));
    handshake.m_strInfoHash.assign(bytes.substr(nameLength + 8, 20));
    handshake.m_strPeerId.assign(bytes.substr(nameLength + 28, 20));
    m_nStart += total;
    m_bHandshake = false;
    return kMessage;
}

PeerMessageReader::Result PeerMessageReader::Next(PeerMessage& message) {
    if (m_bHandshake) return kInvalid;
    if (m_bInBlock) {
        if (m_nBlockFilled < m_piece.m_strBlock.size()) return kNeedMore;
        m_bInBlock = false;
        message = std::move(m_piece);
        m_piece = PeerMessage();
        return kMessage;
    }
    size_t available = m_nEnd - m_nStart;
    if (available < 4) return kNeedMore;
    uint32_t length = PeekUint32(m_nStart);
    // A length of 0 is a keep-alive, returned as a default message.
    if (length == 0) {
        m_nStart += 4;
        message = PeerMessage();
        return kMessage;
    }
    if (available < 5) return kNeedMore;
    int32_t id = static_cast<unsigned char>(m_buffer[m_nStart + 4]);
    if (id != kMsgPiece) {
        // Limits are checked before buffering, so a huge declared length cannot make Reserve grow
        // the buffer.
        if (length > MaxLength(id)) return kInvalid;
        if (available < 4 + static_cast<size_t>(length)) {
            Reserve(4 + static_cast<size_t>(length));
            return kNeedMore;
        }
        message = PeerMessage();
        message.m_nId = id;
        // The payload is a view into the reader's buffer; a later ReadBuffer may compact or grow
        // it, so the caller uses it before reading more.
        message.m_payload = std::string_view(m_buffer.data() + m_nStart + 5, length - 1);
        m_nStart += 4 + static_cast<size_t>(length);
        return kMessage;
    }
    // Nine bytes cover id, index and begin; anything shorter has no room for them.
    if (length < 9 || length > MaxLength(kMsgPiece)) return kInvalid;
    // Only the 13-byte header must be buffered; the block need not be.
    if (available < kPieceHeader) return kNeedMore;
    std::string_view header(m_buffer.data() + m_nStart, kPieceHeader);
    m_piece = PeerMessage();
    m_piece.m_nId = kMsgPiece;
    m_piece.m_nIndex = ReadUint32(header, 5);
    m_piece.m_nBegin = ReadUint32(header, 9);
    m_nStart += kPieceHeader;
    // A buffer per block: it travels on to the disk as it is.
    size_t block = length - 9;
    m_piece.m_strBlock = BlockPool::Instance().Take(block);
    // Example: length 16393 makes a 16384-byte block; with 1000 of its bytes already buffered,
    // 1000 are copied and the remaining 15384 arrive through ReadBuffer.
    size_t copied = std::min(block, m_nEnd - m_nStart);
    std::memcpy(m_piece.m_strBlock.data(), m_buffer.data() + m_nStart, copied);
    m_nStart += copied;
    m_nBlockFilled = copied;
    m_bInBlock = true;
    // The nested call returns the piece at once when the whole block was already buffered, else
    // kNeedMore.
    return Next(message);
}

// ---- writers ----

void AppendKeepAlive(std::string& out) { AppendUint32(out, 0); }

void AppendSimple(std::string& out, PeerMessageId id) {
    AppendUint32(out, 1);
    out += static_cast<char>(id);
}

void AppendIndexMessage(std::string& out, PeerMessageId id, uint32_t index) {
    AppendUint32(out, 5);
    out += static_cast<char>(id);
    AppendUint32(out, index);
}

void AppendBitfield(std::string& out, const Bitfield& bits) {
    AppendUint32(out, static_cast<uint32_t>(1 + bits.Bytes().size()));
    out += static_cast<char>(kMsgBitfield);
    out += bits.Bytes();
}

void AppendBlockMessage(std::string& out, PeerMessageId id, uint32_t index, uint32_t begin, uint32_t length) {
    AppendUint32(out, 13);
    out += static_cast<char>(id);
    AppendUint32(out, index);
    AppendUint32(out, begin);
    AppendUint32(out, length);
}

void AppendPieceHeader(std::string& out, uint32_t index, uint32_t begin, uint32_t length) {
    // The length counts the block, which the caller writes after this header: a 16384-byte block
    // gives 16393.
    AppendUint32(out, 9 + length);
    out += static_cast<char>(kMsgPiece);
    AppendUint32(out, index);
    AppendUint32(out, begin);
}

void AppendExtended(std::string& out, uint8_t extensionId, std::string_view payload) {
    // Two bytes for the message id and the extension id.
    AppendUint32(out, static_cast<uint32_t>(2 + payload.size()));
    out += static_cast<char>(kMsgExtended);
    out += static_cast<char>(extensionId);
    out += payload;
}

}  // namespace quarvel
