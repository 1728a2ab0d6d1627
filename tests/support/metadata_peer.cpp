/*
 * Builds BitTorrent wire messages and runs MetadataPeer, whose ScriptedServer calls Serve for each
 * accepted connection. Serve exchanges the 68-byte handshakes, waits for the optional ready
 * callback and sends the extension handshake. It then reads length-prefixed messages, counting
 * extension handshakes and answering each ut_metadata request with the test's Answer, called under
 * a mutex with a shared request counter.
 */
#include "support/metadata_peer.h"

#include <cstdlib>

namespace pellago::test {

namespace {

std::string BigEndian32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// The integer after `key` in a flat bencoded dictionary; -1 when absent.
int64_t IntegerAfter(const std::string& dictionary, const std::string& key) {
    size_t at = dictionary.find(std::to_string(key.size()) + ":" + key + "i");
    if (at == std::string::npos) return -1;
    // Skips the length digits, the colon, the key and the "i": for "piece" the pattern "5:piecei"
    // is 8 characters, and strtoll stops at the closing "e".
    return std::strtoll(dictionary.c_str() + at + key.size() + std::to_string(key.size()).size() + 2, nullptr, 10);
}

}  // namespace

std::string BtHandshake(const std::string& infoHash, const std::string& peerId, bool extension) {
    std::string reserved(8, '\0');
    // Bit 0x10 of reserved byte 5 advertises the extension protocol.
    if (extension) reserved[5] = 0x10;
    // 1 + 19 + 8 + 20 + 20 = 68 bytes when the hash and the id are 20 bytes each.
    return std::string(1, '\x13') + "BitTorrent protocol" + reserved + infoHash + peerId;
}

std::string BtMessage(int id, const std::string& payload) {
    // The length prefix counts the id byte: BtMessage(2) is 00 00 00 01 02.
    return BigEndian32(static_cast<uint32_t>(payload.size() + 1)) + static_cast<char>(id) + payload;
}

std::string BtExtended(int extension, const std::string& payload) {
    return BtMessage(20, std::string(1, static_cast<char>(extension)) + payload);
}

std::string ReceiveExactly(ScriptedServer::Connection& connection, size_t count) {
    std::string out;
    while (out.size() < count && !connection.Stopping()) {
        std::string more = connection.Receive(count - out.size());
        // An empty read brings a short pause, not an end; the loop stops only when enough bytes
        // have arrived or the connection is stopping.
        if (more.empty()) connection.SleepMs(10);  // a time-out, or the peer left: the test's end tells
        out += more;
    }
    return out;
}

MetadataPeer::MetadataPeer(std::string infoHash, int64_t announcedSize, Answer answer, std::function<bool()> ready)
    : m_strInfoHash(std::move(infoHash)),
      m_nAnnouncedSize(announcedSize),
      m_answer(std::move(answer)),
      m_fnReady(std::move(ready)),
      m_pServer(std::make_unique<ScriptedServer>([this](ScriptedServer::Connection& c) { Serve(c); }, true)) {}

void MetadataPeer::Serve(ScriptedServer::Connection& connection) {
    std::string theirs = ReceiveExactly(connection, 68);
    if (theirs.size() != 68) return;
    std::string id = "-LT0001-" + std::to_string(reinterpret_cast<uintptr_t>(this) % 100000) + "-" +
                     std::to_string(connection.Index());
    // The id is padded with 'x', or cut, to the 20 bytes a handshake needs.
    id.resize(20, 'x');
    connection.Send(BtHandshake(m_strInfoHash, id, true));
    while (m_fnReady && !m_fnReady()) {
        if (connection.Stopping()) return;
        connection.SleepMs(20);
    }
    // A negative announced size leaves metadata_size out of the extension handshake.
    std::string size = m_nAnnouncedSize >= 0 ? "13:metadata_sizei" + std::to_string(m_nAnnouncedSize) + "e" : "";
    connection.Send(BtExtended(0, "d1:md11:ut_metadatai7ee" + size + "e"));
    for (;;) {
        std::string length = ReceiveExactly(connection, 4);
        if (length.size() != 4) return;
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(length[0])) << 24 |
                     static_cast<uint32_t>(static_cast<unsigned char>(length[1])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(length[2])) << 8 |
                     static_cast<unsigned char>(length[3]);
        // A length above 1 MiB closes the connection rather than being buffered.
        if (n > (1u << 20)) return;
        std::string body = ReceiveExactly(connection, n);
        if (body.size() != n) return;
        // Only extended messages (id 20) with at least the extension id byte are looked at; every
        // other message is read and dropped.
        if (n < 2 || body[0] != 20) continue;
        if (body[1] == 0) {
            ++m_nHandshakes;
            continue;
        }
        // Our ut_metadata id is 7: what the other side sends us with it.
        if (body[1] != 7 || IntegerAfter(body, "msg_type") != 0) continue;
        int64_t piece = IntegerAfter(body, "piece");
        std::optional<std::string> data;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            data = m_answer(piece, m_nRequests++);
        }
        // The other side named 3 as its ut_metadata id (the engine's).
        std::string head = "d8:msg_typei" + std::string(data ? "1" : "2") + "e5:piecei" + std::to_string(piece) + "e";
        if (data) head += "10:total_sizei" + std::to_string(m_nAnnouncedSize) + "e";
        if (!connection.Send(BtExtended(3, head + "e" + (data ? *data : "")))) return;
    }
}

}  // namespace pellago::test
