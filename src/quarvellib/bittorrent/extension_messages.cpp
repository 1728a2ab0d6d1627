/*
 * Builds and reads the bencoded dictionaries of the extension protocol: the extension handshake,
 * ut_pex peer lists and ut_metadata request, data and reject messages. Encoders fill a
 * BencodeDictionary and encode it into a string. Parsers read the payload into a dictionary and
 * copy only keys of the expected type into the output struct, leaving defaults for the rest. A
 * metadata data message keeps a view into the caller's payload for the bytes after the dictionary,
 * so that payload must outlive the result.
 */
#include "bittorrent/extension_messages.h"

#include <memory>

#include "core/bencode.h"
#include "text/text.h"

namespace quarvel {

namespace {

// Parses one dictionary from the start of bytes; whatever follows it is ignored here, unlike
// ParseMetadataMessage, which keeps the rest.
bool ParseDictionary(std::string_view bytes, BencodeDictionary& out) {
    BencodeInput input(bytes);
    return out.Parse(input);
}

}  // namespace

std::string EncodeExtensionHandshake(int64_t metadataSize, bool peerExchange) {
    BencodeDictionary root;
    auto m = std::make_unique<BencodeDictionary>();
    if (peerExchange) m->Set("ut_pex", std::make_unique<BencodeInteger>(kOurUtPexId));
    // ut_metadata is offered only with a positive size, so zero or a negative size advertises no
    // metadata to serve.
    if (metadataSize > 0) {
        m->Set("ut_metadata", std::make_unique<BencodeInteger>(kOurUtMetadataId));
        root.Set("metadata_size", std::make_unique<BencodeInteger>(metadataSize));
    }
    root.Set("m", std::move(m));
    root.Set("v", std::make_unique<BencodeString>("Pellago 1.1.10"));
    std::string out;
    out.reserve(4096);
    root.Encode(out);
    return out;
}

std::string EncodeMetadataHandshake() {
    BencodeDictionary root;
    auto m = std::make_unique<BencodeDictionary>();
    m->Set("ut_metadata", std::make_unique<BencodeInteger>(kOurUtMetadataId));
    root.Set("m", std::move(m));
    std::string out;
    root.Encode(out);
    return out;
}

bool ParseExtensionHandshake(std::string_view dictionary, ExtensionHandshake& out) {
    BencodeDictionary root;
    if (!ParseDictionary(dictionary, root)) return false;
    // Reset before reading, so no field from an earlier handshake stays in out when its key is
    // absent.
    out = ExtensionHandshake();
    if (const BencodeValue* m = root.Find("m"); m != nullptr && m->Type() == kBencodeDictionary) {
        const auto* ids = static_cast<const BencodeDictionary*>(m);
        // A missing or mistyped id is not an error: the handshake still parses.
        if (const BencodeValue* id = ids->Find("ut_metadata")) id->GetInteger(out.m_nUtMetadata);
        if (const BencodeValue* id = ids->Find("ut_pex")) id->GetInteger(out.m_nUtPex);
    }
    std::string client;
    // A name, not a document: a peer's 30 KB "v" would sit in every peers
    // report of every second.
    if (const BencodeValue* v = root.Find("v");
        v != nullptr && v->GetString(client) && client.size() <= kMaxClientText && IsValidUtf8(client))
        out.m_strClient = client;
    // An absent or mistyped size is not an error either; the handshake still counts as parsed.
    if (const BencodeValue* size = root.Find("metadata_size")) size->GetInteger(out.m_nMetadataSize);
    return true;
}

bool ParsePeerExchange(std::string_view dictionary, std::vector<PexPeer>& out) {
    BencodeDictionary root;
    if (!ParseDictionary(dictionary, root)) return false;
    out.clear();
    std::string added;
    const BencodeValue* value = root.Find("added");
    // No "added", or a non-string one, means an empty list rather than a failure.
    if (value == nullptr || !value->GetString(added)) return true;
    // Each entry is 4 address bytes then 2 port bytes, most significant first; 12 bytes give 2
    // peers, while 13 fail the whole message.
    if (added.size() % 6 != 0) return false;
    size_t count = added.size() / 6;
    std::string flags;
    const BencodeValue* flagValue = root.Find("added.f");
    // Flags that are missing or of the wrong length become a zero per peer, so flags[i] below is
    // always in range.
    if (flagValue == nullptr || !flagValue->GetString(flags) || flags.size() != count) flags.assign(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(added[i * 6 + at])); };
        PexPeer peer;
        // Each byte is made unsigned before shifting, so a byte of 0xC0 cannot sign-extend into
        // the higher bits of the address.
        peer.m_address.m_nAddress = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        peer.m_address.m_nPort = static_cast<uint16_t>(byte(4) << 8 | byte(5));
        peer.m_nFlags = static_cast<uint8_t>(flags[i]);
        out.push_back(peer);
    }
    return true;
}

bool ParseMetadataMessage(std::string_view payload, MetadataMessage& out) {
    BencodeInput input(payload);
    BencodeDictionary root;
    if (!root.Parse(input)) return false;
    out = MetadataMessage();
    const BencodeValue* type = root.Find("msg_type");
    const BencodeValue* piece = root.Find("piece");
    if (type == nullptr || !type->GetInteger(out.m_nType) || piece == nullptr || !piece->GetInteger(out.m_nPiece))
        return false;
    if (out.m_nType == kMetadataData) {
        const BencodeValue* total = root.Find("total_size");
        if (total == nullptr || !total->GetInteger(out.m_nTotalSize)) return false;
        // Rest() is taken after Parse has consumed the dictionary, so m_data holds only the piece
        // bytes that follow it, as a view into payload.
        out.m_data = input.Rest();
    }
    return true;
}

std::string EncodeMetadataMessage(int64_t type, int64_t piece) {
    BencodeDictionary root;
    root.Set("msg_type", std::make_unique<BencodeInteger>(type));
    root.Set("piece", std::make_unique<BencodeInteger>(piece));
    std::string out;
    root.Encode(out);
    return out;
}

std::string EncodeMetadataData(int64_t piece, int64_t totalSize) {
    BencodeDictionary root;
    root.Set("msg_type", std::make_unique<BencodeInteger>(kMetadataData));
    root.Set("piece", std::make_unique<BencodeInteger>(piece));
    root.Set("total_size", std::make_unique<BencodeInteger>(totalSize));
    std::string out;
    root.Encode(out);
    return out;
}

}  // namespace quarvel
