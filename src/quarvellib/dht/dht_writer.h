#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dht/dht_types.h"

namespace quarvel {

// Appends fixed bencode fragments and raw bytes into a bounded buffer. The
// key order of every message is part of its format, so messages are written
// piece by piece in that order rather than through a generic encoder. Once a
// piece does not fit, the writer stays failed and writes nothing more.
class DhtWriter {
public:
    explicit DhtWriter(size_t limit) : m_nLimit(limit) { m_str.reserve(limit < 1500 ? limit : 1500); }

    DhtWriter& Raw(std::string_view bytes);
    // "<length>:" and the bytes.
    DhtWriter& String(std::string_view bytes);
    DhtWriter& String(const uint8_t* bytes, size_t length) {
        return String(std::string_view(reinterpret_cast<const char*>(bytes), length));
    }
    // "i<value>e".
    DhtWriter& Integer(int64_t value);

    bool Failed() const { return m_bFailed; }
    size_t Size() const { return m_str.size(); }
    const std::string& Data() const { return m_str; }
    std::string Take() { return std::move(m_str); }

private:
    std::string m_str;
    size_t m_nLimit;
    bool m_bFailed = false;
};

// Compact forms: 6 bytes for IPv4 (address, port, network order), 18 for IPv6.
std::string DhtCompactEndpoint(const DhtEndpoint& endpoint);
// Reads a 6- or 18-byte compact endpoint.
DhtEndpoint DhtEndpointFromCompact(const uint8_t* bytes, size_t length);
// False for endpoints nobody may be sent to or stored: port 0, 0.0.0.0,
// 255.255.255.255, IPv4 multicast (224/4), the IPv6 unspecified address and
// IPv6 multicast. Other nodes' replies name endpoints; one naming these would
// have us query a whole segment or nobody, or hand a peer nobody can reach.
bool DhtIsUsableEndpoint(const DhtEndpoint& endpoint);

// The largest datagram this node writes or reads; larger input is invalid.
constexpr size_t kDhtMaxDatagram = 1500;
// Replies must stay below the path MTU of the requester's family.
constexpr size_t kDhtMaxReplyIpv4 = 1438;
constexpr size_t kDhtMaxReplyIpv6 = 1232;

// A query: "d", "1:a" and the argument dictionary, "1:q" and the method,
// "2:ro" "i1e" in read-only mode, "1:t4:" and the transaction id, "1:v4:"
// and the version, "1:y1:q", "e". Empty when it exceeds kDhtMaxDatagram.
std::string DhtBuildQuery(std::string_view method, std::string_view arguments, bool readOnly, uint32_t transaction,
                          const std::array<uint8_t, 4>& version);

// A reply: "d", the requester's compact address under "ip", "1:rd", the body
// keys, "e", "1:t" and the echoed transaction id, "1:v4:" and the version,
// "1:y1:re", "e". Empty when it exceeds `limit`.
std::string DhtBuildReply(const DhtEndpoint& requester, std::string_view body, std::string_view transaction,
                          const std::array<uint8_t, 4>& version, size_t limit);

}  // namespace quarvel
