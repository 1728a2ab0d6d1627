// The peer wire's framing and the small pieces of the protocol around it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bittorrent/block_pool.h"
#include "bittorrent/extension_messages.h"
#include "bittorrent/peer_id.h"
#include "bittorrent/peer_message.h"
#include "bittorrent/request_pipeline.h"

using namespace quarvel;

namespace {

// Builds one framed message: a four-byte length that counts the id byte plus the payload, then the
// id, then the payload. A have with its 4-byte payload carries length 5 and takes 9 bytes in all.
std::string Message(int id, const std::string& payload) {
    std::string out;
    AppendUint32(out, static_cast<uint32_t>(1 + payload.size()));
    out += static_cast<char>(id);
    return out + payload;
}

// Builds a piece message whose block is `length` bytes of 'b' placed after the header from
// AppendPieceHeader. The block-reuse case below takes that header to be 13 bytes.
std::string Piece(uint32_t index, uint32_t begin, size_t length) {
    std::string out;
    AppendPieceHeader(out, index, begin, static_cast<uint32_t>(length));
    return out + std::string(length, 'b');
}

// Holds one entry per delivered item, in order. A handshake is recorded as id -2 with its peer
// id's length, and a keep-alive shows as -1. A piece is recorded with its block size, and any
// other message with its payload size.
struct Read {
    std::vector<int32_t> ids;
    std::vector<size_t> sizes;  // payload or block size
    bool invalid = false;
};

// Feeds the bytes in pieces of `step` (0: as much as the reader takes).
Read Feed(const std::string& bytes, size_t step, bool handshake = false, int64_t pieces = -1) {
    // With the flag set, the reader wants a handshake before any message. Feed asks
    // ExpectsHandshake before each item, so it switches to framed messages once the handshake is
    // taken.
    PeerMessageReader reader(handshake);
    if (pieces >= 0) reader.SetPieceCount(pieces);
    Read read;
    size_t at = 0;
    // Takes every complete item already committed. It returns false when the reader finds the
    // stream invalid and true when it needs more bytes; a handshake result other than kMessage
    // also ends the drain with true.
    auto drain = [&] {
        for (;;) {
            if (reader.ExpectsHandshake()) {
                PeerHandshake h;
                if (reader.NextHandshake(h) != PeerMessageReader::kMessage) return true;
                read.ids.push_back(-2);
                read.sizes.push_back(h.m_strPeerId.size());
                continue;
            }
            PeerMessage message;
            PeerMessageReader::Result result = reader.Next(message);
            if (result == PeerMessageReader::kInvalid) return false;
            if (result == PeerMessageReader::kNeedMore) return true;
            read.ids.push_back(message.m_nId);
            read.sizes.push_back(message.m_nId == kMsgPiece ? message.m_strBlock.size() : message.m_payload.size());
        }
    };
    // The reader is drained before each ReadBuffer call, so complete messages leave before new
    // room is asked for. The room must never be zero, or the loop could not advance.
    while (at < bytes.size()) {
        if (!drain()) {
            read.invalid = true;
            return read;
        }
        size_t room = 0;
        char* buffer = reader.ReadBuffer(room);
        EXPECT_GT(room, 0u);
        // Takes the smallest of the room, the bytes left and the step, where a step of 0 stands
        // for the room itself. With step 7, 9 bytes left and room 65536, 7 bytes go in.
        size_t count = std::min({room, bytes.size() - at, step == 0 ? room : step});
        std::copy(bytes.data() + at, bytes.data() + at + count, buffer);
        reader.Commit(count);
        at += count;
    }
    // A message still cut short after the last bytes gives kNeedMore, so invalid stays false, as
    // in the incomplete-have case.
    read.invalid = !drain();
    return read;
}

TEST(PeerMessageReader, LengthLimitsAndFraming) {
    std::string have = Message(kMsgHave, std::string(4, '\0'));
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<int32_t> ids;
        bool invalid;
    };
    // A length of 32768 (id plus 32767 bytes) passes, while 32769 fails whatever the id, even an
    // unknown one. A block of 131072 passes and 131073 fails. A piece of length 5 leaves only 4
    // bytes for the 8 of index and begin. A length of 0xffffffff fails on its 5 bytes alone,
    // before any payload.
    std::vector<Case> cases = {
        {"keep-alive, choke, have", std::string(4, '\0') + Message(kMsgChoke, "") + have, {-1, 0, 4}, false},
        {"32768 bytes are allowed", Message(kMsgBitfield, std::string(32767, '\xff')), {5}, false},
        {"length 32769 with id 4", Message(kMsgHave, std::string(32768, '\0')), {}, true},
        {"an unknown id obeys the limit too", Message(99, std::string(40000, '\0')), {}, true},
        {"block of 131072", Piece(0, 0, 131072) + have, {7, 4}, false},
        {"block of 131073", Piece(0, 0, 131073), {}, true},
        {"empty block", Piece(1, 2, 0) + have, {7, 4}, false},
        {"piece shorter than its header", std::string("\0\0\0\x05\x07\0\0\0\0", 9), {}, true},
        {"huge length", std::string("\xff\xff\xff\xff\x04", 5), {}, true},
        {"incomplete message waits", have.substr(0, 7), {}, false},
    };
    for (const Case& c : cases) {
        // Each case is fed whole, byte by byte, and in 7-byte slices that cut through prefixes and
        // headers. The verdict must not depend on the split.
        for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
            Read read = Feed(c.bytes, step);
            EXPECT_EQ(read.invalid, c.invalid) << c.what << " step " << step;
            if (!c.invalid) {
                EXPECT_EQ(read.ids, c.ids) << c.what << " step " << step;
            }
        }
    }
    // The reader never holds more than one message's worth.
    PeerMessageReader reader;
    // This is the largest message under the common limit, fed as fast as the reader takes it and
    // drained after each commit. It completes on whichever commit brings its last byte.
    std::string big = Message(kMsgBitfield, std::string(32767, '\x01'));
    size_t at = 0;
    while (at < big.size()) {
        size_t room = 0;
        char* buffer = reader.ReadBuffer(room);
        size_t count = std::min(room, big.size() - at);
        std::copy(big.data() + at, big.data() + at + count, buffer);
        reader.Commit(count);
        at += count;
        PeerMessage message;
        if (reader.Next(message) == PeerMessageReader::kMessage) {
            EXPECT_EQ(message.m_payload.size(), 32767u);
        }
    }
    // After a 32768-byte message has passed, the buffer must stay within 65536 bytes, twice that
    // limit.
    EXPECT_LE(reader.Capacity(), 65536u);
}

// A bitfield may be as long as the torrent's, beyond the common limit; the
// other messages keep theirs.
TEST(PeerMessageReader, BitfieldLimitFollowsThePieceCount) {
    struct Case {
        const char* what;
        int64_t pieces;  // -1: not set
        std::string bytes;
        bool invalid;
    };
    // 270000 pieces need 270000 / 8 = 33750 bytes of bitfield.
    const int64_t many = 270000;  // 33750 bytes of bitfield
    // With a known count, a bitfield may be exactly ceil(pieces / 8) bytes long. 262137 pieces
    // need 32768 bytes (length 32769) and pass, while 12 pieces allow 2 bytes and reject 3. Other
    // ids keep their own limits.
    std::vector<Case> cases = {
        {"full bitfield of a large torrent", many, Message(kMsgBitfield, std::string(33750, '\xff')), false},
        {"one byte longer", many, Message(kMsgBitfield, std::string(33751, '\xff')), true},
        {"the smallest torrent above the common limit", 262137, Message(kMsgBitfield, std::string(32768, '\xff')),
         false},
        {"a have as long still obeys the common limit", many, Message(kMsgHave, std::string(32768, '\0')), true},
        {"an extended message as well", many, Message(kMsgExtended, std::string(33000, '\0')), true},
        {"a small torrent's bitfield", 12, Message(kMsgBitfield, "\xff\xf0"), false},
        {"a small torrent's bitfield one byte long", 12, Message(kMsgBitfield, std::string(3, '\0')), true},
        {"unknown count: the common limit", -1, Message(kMsgBitfield, std::string(32768, '\xff')), true},
        {"a block keeps its own limit", many, Piece(0, 0, 131072), false},
    };
    for (const Case& c : cases) {
        for (size_t step : {size_t{0}, size_t{1000}}) {
            Read read = Feed(c.bytes, step, false, c.pieces);
            EXPECT_EQ(read.invalid, c.invalid) << c.what << " step " << step;
            if (!c.invalid) {
                EXPECT_EQ(read.ids.size(), 1u) << c.what;
            }
        }
    }
}

// Blocks are read into buffers the disk gave back: what is delivered is the
// peer's bytes alone, never a remnant of the block the buffer held before,
// and the pool keeps only a bounded number of ordinary blocks.
TEST(PeerMessageReader, ReusedBlockBuffersCarryOnlyTheNewBytes) {
    // The pool gets kMaxHeld + 8 blocks of 'x' and keeps only kMaxHeld of them. These are buffers
    // the reader may take, so a leftover byte would show as 'x'.
    for (size_t i = 0; i < BlockPool::kMaxHeld + 8; ++i) BlockPool::Instance().Give(std::string(16384, 'x'));
    EXPECT_EQ(BlockPool::Instance().Held(), BlockPool::kMaxHeld);
    std::string bytes;
    // Piece 3 at offset 16384 carries a 16384-byte block, the size of the pooled buffers. Its
    // bytes cycle from 'a' to 'w', never 'x'.
    AppendPieceHeader(bytes, 3, 16384, 16384);
    for (size_t i = 0; i < 16384; ++i) bytes += static_cast<char>('a' + i % 23);
    for (size_t step : {size_t{1000}, size_t{13}}) {
        PeerMessageReader reader;
        PeerMessage message;
        size_t at = 0;
        PeerMessageReader::Result result = PeerMessageReader::kNeedMore;
        // The loop stops on the first result other than kNeedMore or when the bytes run out. The
        // assertion after it catches both an invalid result and a block that never completed.
        while (result == PeerMessageReader::kNeedMore && at < bytes.size()) {
            size_t room = 0;
            char* buffer = reader.ReadBuffer(room);
            size_t count = std::min({room, step, bytes.size() - at});
            std::copy(bytes.data() + at, bytes.data() + at + count, buffer);
            reader.Commit(count);
            at += count;
            result = reader.Next(message);
        }
        ASSERT_EQ(result, PeerMessageReader::kMessage) << step;
        EXPECT_EQ(message.m_nIndex, 3u);
        EXPECT_EQ(message.m_nBegin, 16384u);
        // The block must equal everything after the 13-byte header, both in content and in length.
        EXPECT_TRUE(message.m_strBlock == bytes.substr(13)) << step;
    }
    // A cut-off block (the peer went away) is not handed out half filled.
    PeerMessageReader reader;
    // Only the first 5000 of the 16397 bytes arrive, and Next must keep waiting rather than hand
    // out the part-filled block.
    size_t room = 0;
    char* buffer = reader.ReadBuffer(room);
    size_t count = std::min<size_t>(room, 5000);
    std::copy(bytes.data(), bytes.data() + count, buffer);
    reader.Commit(count);
    PeerMessage message;
    EXPECT_EQ(reader.Next(message), PeerMessageReader::kNeedMore);
    // Odd sizes and large buffers are not kept.
    size_t held = BlockPool::Instance().Held();
    BlockPool::Instance().Give(std::string(100, 'y'));
    std::string large(16384, 'z');
    large.reserve(1 << 20);
    BlockPool::Instance().Give(std::move(large));
    EXPECT_LE(BlockPool::Instance().Held(), held);
}

TEST(PeerMessageReader, HandshakeThenMessages) {
    std::string hash(20, 'h'), id(20, 'i');
    // The 68 bytes are 1 of name length, 19 of name, 8 reserved, 20 of hash and 20 of peer id. The
    // two true flags are expected at bytes 25 and 27, within the reserved range 20 to 27.
    std::string handshake = EncodeHandshake(hash, id, true, true);
    ASSERT_EQ(handshake.size(), 68u);
    EXPECT_EQ(handshake[25], '\x10');
    EXPECT_EQ(handshake[27], '\x04');
    Read read = Feed(handshake + Message(kMsgHaveAll, ""), 5, true);
    EXPECT_FALSE(read.invalid);
    EXPECT_EQ(read.ids, (std::vector<int32_t>{-2, kMsgHaveAll}));
    // Another protocol name length: the fields still follow it.
    std::string other = std::string(1, '\x03') + "abc" + std::string(8, '\0') + hash + id + Message(kMsgChoke, "");
    // A 3-byte name makes a 52-byte handshake. The reader follows the length byte to the reserved
    // bytes, the hash and the 20-byte peer id.
    read = Feed(other, 0, true);
    EXPECT_EQ(read.ids, (std::vector<int32_t>{-2, kMsgChoke}));
    EXPECT_EQ(read.sizes[0], 20u);
}

TEST(PeerProtocol, PeerIdAndAllowedFastSet) {
    std::string a = GeneratePeerId(), b = GeneratePeerId();
    EXPECT_EQ(a.size(), 20u);
    EXPECT_EQ(a.substr(0, 8), "-QV0100-");
    EXPECT_NE(a, b);

    std::string address("\x7f\x00\x00\x01\x1a\xe1", 6);
    // The result holds 10 distinct piece indices below the piece count, sorted. It depends on both
    // the address and the peer id.
    std::vector<int64_t> set = AllowedFastSet(address, a, 1313);
    EXPECT_EQ(set.size(), 10u);
    EXPECT_TRUE(std::is_sorted(set.begin(), set.end()));
    EXPECT_EQ(std::set<int64_t>(set.begin(), set.end()).size(), 10u);
    for (int64_t piece : set) EXPECT_LT(piece, 1313);
    EXPECT_EQ(AllowedFastSet(address, a, 1313), set) << "the same peer gets the same set";
    EXPECT_NE(AllowedFastSet(address, b, 1313), set);
    // Fewer pieces than the set would hold: every piece, and no endless loop.
    EXPECT_EQ(AllowedFastSet(address, a, 4), (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_TRUE(AllowedFastSet(address, a, 0).empty());
}

TEST(PeerProtocol, RequestDepthFollowsTheBestRecentRate) {
    RequestPipeline pipeline;
    EXPECT_EQ(pipeline.Target(), 4) << "no sample yet";
    // The expected targets fit the best recent rate divided by 4096, held between 4 and 256. 2 MiB
    // would give 512 and is capped at 256; 100 * 4096 gives 100; 1000 gives 0 and is raised to 4.
    pipeline.AddSample(2 * 1024 * 1024);
    EXPECT_EQ(pipeline.Target(), 256);
    pipeline.AddSample(100 * 1024);
    EXPECT_EQ(pipeline.Target(), 256) << "the highest of the recent samples counts";
    // Twenty newer samples push the 2 MiB peak out of the recent set.
    for (int i = 0; i < 20; ++i) pipeline.AddSample(100 * 4096);
    EXPECT_EQ(pipeline.Target(), 100);
    for (int i = 0; i < 20; ++i) pipeline.AddSample(1000);
    EXPECT_EQ(pipeline.Target(), 4);
}

TEST(PeerProtocol, ExtensionHandshakeAndPeerExchange) {
    EXPECT_EQ(EncodeExtensionHandshake(), "d1:md6:ut_pexi2ee1:v14:Pellago 1.1.10e");
    ExtensionHandshake remote;
    // The remote's ids come from the m dictionary and its client text from v.
    ASSERT_TRUE(ParseExtensionHandshake("d1:md11:ut_metadatai3e6:ut_pexi1ee1:v8:lt 2.0.8e", remote));
    EXPECT_EQ(remote.m_nUtMetadata, 3);
    EXPECT_EQ(remote.m_nUtPex, 1);
    EXPECT_EQ(remote.m_strClient, "lt 2.0.8");
    // An m that is a string is still accepted and leaves ut_pex at 0. The "e" is a separate
    // literal so that the hex escape ends at \xfe.
    ASSERT_TRUE(ParseExtensionHandshake("d1:m3:abc1:v2:\xff\xfe" "e", remote));
    EXPECT_EQ(remote.m_nUtPex, 0);
    EXPECT_EQ(remote.m_strClient, "") << "a client text that is not UTF-8 is dropped";
    // Client text up to kMaxClientText bytes is kept; one byte more and it is dropped.
    std::string longName(kMaxClientText + 1, 'v');
    ASSERT_TRUE(ParseExtensionHandshake("d1:v" + std::to_string(longName.size()) + ":" + longName + "e", remote));
    EXPECT_EQ(remote.m_strClient, "") << "so is one longer than a name";
    longName.pop_back();
    ASSERT_TRUE(ParseExtensionHandshake("d1:v" + std::to_string(longName.size()) + ":" + longName + "e", remote));
    EXPECT_EQ(remote.m_strClient, longName);
    EXPECT_FALSE(ParseExtensionHandshake("not bencode", remote));

    std::vector<PexPeer> peers;
    // A dictionary without added is accepted with no peers. An added of 7 bytes, which is not a
    // multiple of 6, is rejected.
    EXPECT_TRUE(ParsePeerExchange("d1:xi1ee", peers)) << "no added: accepted";
    EXPECT_TRUE(peers.empty());
    EXPECT_FALSE(ParsePeerExchange("d5:added7:1234567e", peers)) << "7 bytes";
    using namespace std::string_literals;
    // There are two 6-byte entries (4 bytes of address, 2 of port), with one flag byte each in
    // added.f. The s suffix applies to the whole joined literal, so its zero bytes stay in.
    ASSERT_TRUE(ParsePeerExchange("d5:added12:\x0a\x00\x00\x01\x1a\xe1\x0a\x00\x00\x02\x00\x50"
                                  "7:added.f2:\x01\x02"
                                  "e"s,
                                  peers));
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].m_address.m_nAddress, 0x0a000001u);
    EXPECT_EQ(peers[0].m_address.m_nPort, 6881);
    EXPECT_EQ(peers[1].m_nFlags, 2);
    // One peer comes with two flag bytes: the parse still succeeds and the flags fall back to 0.
    ASSERT_TRUE(ParsePeerExchange("d5:added6:\x0a\x00\x00\x01\x1a\xe1"
                                  "7:added.f2:\x01\x02"
                                  "e"s,
                                  peers));
    EXPECT_EQ(peers[0].m_nFlags, 0) << "flags of the wrong length are all 0";
}

TEST(PeerProtocol, MetadataMessages) {
    EXPECT_EQ(EncodeMetadataHandshake(), "d1:md11:ut_metadatai3eee");
    EXPECT_EQ(EncodeMetadataMessage(kMetadataRequest, 5), "d8:msg_typei0e5:piecei5ee");
    ExtensionHandshake remote;
    // metadata_size is read as an integer; a string there leaves -1 while the parse still
    // succeeds.
    ASSERT_TRUE(ParseExtensionHandshake("d1:md11:ut_metadatai3ee13:metadata_sizei123ee", remote));
    EXPECT_EQ(remote.m_nMetadataSize, 123);
    ASSERT_TRUE(ParseExtensionHandshake("d13:metadata_size3:abce", remote));
    EXPECT_EQ(remote.m_nMetadataSize, -1) << "not an integer";
    struct Case {
        std::string payload;
        bool ok;
        int64_t type, piece, total;
        std::string data;
    };
    // Bytes after the dictionary become m_data for type 1, which also needs total_size. Types 0, 2
    // and 5 parse with total -1 and no data, even with trailing bytes. A missing msg_type or piece
    // fails, and so do a string msg_type, a list and a truncated dictionary.
    for (const Case& c : std::vector<Case>{
             {"d8:msg_typei1e5:piecei2e10:total_sizei40000eeDATA", true, 1, 2, 40000, "DATA"},
             {"d8:msg_typei0e5:piecei7ee", true, 0, 7, -1, ""},
             {"d8:msg_typei2e5:piecei7eetrailing", true, 2, 7, -1, ""},
             {"d8:msg_typei5e5:piecei0ee", true, 5, 0, -1, ""},
             {"d8:msg_typei1e5:piecei2eeDATA", false, 0, 0, 0, ""},
             {"d5:piecei2ee", false, 0, 0, 0, ""},
             {"d8:msg_typei1ee", false, 0, 0, 0, ""},
             {"d8:msg_type1:05:piecei2ee", false, 0, 0, 0, ""},
             {"l8:msg_typei1ee", false, 0, 0, 0, ""},
             {"d8:msg_typei1e5:piecei2e10:total_sizei4", false, 0, 0, 0, ""},
         }) {
        MetadataMessage message;
        ASSERT_EQ(ParseMetadataMessage(c.payload, message), c.ok) << c.payload;
        if (!c.ok) continue;
        EXPECT_EQ(message.m_nType, c.type) << c.payload;
        EXPECT_EQ(message.m_nPiece, c.piece) << c.payload;
        EXPECT_EQ(message.m_nTotalSize, c.total) << c.payload;
        EXPECT_EQ(message.m_data, c.data) << c.payload;
    }
}

}  // namespace
