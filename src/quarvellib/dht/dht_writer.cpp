/*
 * Serialises DHT messages. DhtWriter appends pieces to a string capped at its limit and latches a
 * failure flag once a piece does not fit. DhtBuildQuery and DhtBuildReply chain its calls in the
 * fixed key order and answer an empty string once the flag is set. The compact-endpoint helpers
 * convert between DhtEndpoint and the 6- or 18-byte wire forms, and DhtIsUsableEndpoint screens
 * addresses taken from messages.
 */
#include "dht/dht_writer.h"

#include <cstdio>

namespace quarvel {

DhtWriter& DhtWriter::Raw(std::string_view bytes) {
    // Only this method appends, so the string never exceeds m_nLimit and the subtraction cannot
    // wrap; a piece of exactly the remaining room still fits.
    if (m_bFailed || bytes.size() > m_nLimit - m_str.size()) {
        m_bFailed = true;
        return *this;
    }
    m_str.append(bytes);
    return *this;
}

DhtWriter& DhtWriter::String(std::string_view bytes) {
    char prefix[24];
    // A 20-byte string gets the prefix "20:".
    int n = std::snprintf(prefix, sizeof prefix, "%zu:", bytes.size());
    // If the prefix overflows, the flag is set and the following Raw writes nothing, so a prefix
    // is never left without its bytes ahead of later pieces.
    Raw(std::string_view(prefix, static_cast<size_t>(n)));
    return Raw(bytes);
}

DhtWriter& DhtWriter::Integer(int64_t value) {
    char text[32];
    // -42 is written as "i-42e".
    int n = std::snprintf(text, sizeof text, "i%llde", static_cast<long long>(value));
    return Raw(std::string_view(text, static_cast<size_t>(n)));
}

std::string DhtCompactEndpoint(const DhtEndpoint& endpoint) {
    std::string out;
    // IPv4 takes bytes 12 to 15 of the 16-byte address; IPv6 takes all 16.
    if (endpoint.IsIpv4())
        out.assign(reinterpret_cast<const char*>(endpoint.m_address.data()) + 12, 4);
    else
        out.assign(reinterpret_cast<const char*>(endpoint.m_address.data()), 16);
    // The port goes high byte first: 6881 becomes 0x1A, 0xE1.
    out.push_back(static_cast<char>(endpoint.m_nPort >> 8));
    out.push_back(static_cast<char>(endpoint.m_nPort & 0xFF));
    return out;
}

DhtEndpoint DhtEndpointFromCompact(const uint8_t* bytes, size_t length) {
    DhtEndpoint e;
    // Any length other than 6 or 18 answers a default-constructed endpoint.
    if (length == 6) {
        e = DhtEndpoint::FromIpv4((uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                                      (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]},
                                  static_cast<uint16_t>((bytes[4] << 8) | bytes[5]));
    } else if (length == 18) {
        for (size_t i = 0; i < 16; ++i) e.m_address[i] = bytes[i];
        e.m_nPort = static_cast<uint16_t>((bytes[16] << 8) | bytes[17]);
    }
    return e;
}

bool DhtIsUsableEndpoint(const DhtEndpoint& endpoint) {
    if (endpoint.m_nPort == 0) return false;
    if (endpoint.IsIpv4()) {
        uint32_t a = endpoint.Ipv4();
        return a != 0 && a != 0xFFFFFFFFu && (a >> 28) != 0xE;
    }
    bool zero = true;
    for (uint8_t b : endpoint.m_address) zero = zero && b == 0;
    return !zero && endpoint.m_address[0] != 0xFF;
}

std::string DhtBuildQuery(std::string_view method, std::string_view arguments, bool readOnly, uint32_t transaction,
                          const std::array<uint8_t, 4>& version) {
    // The transaction id goes on the wire as 4 bytes, high byte first.
    uint8_t tid[4] = {static_cast<uint8_t>(transaction >> 24), static_cast<uint8_t>(transaction >> 16),
                      static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction)};
    DhtWriter w(kDhtMaxDatagram);
    w.Raw("d1:a").Raw(arguments).Raw("1:q").String(method);
    if (readOnly) w.Raw("2:roi1e");
    w.Raw("1:t").String(tid, 4).Raw("1:v").String(version.data(), 4).Raw("1:y1:qe");
    return w.Failed() ? std::string() : w.Take();
}

std::string DhtBuildReply(const DhtEndpoint& requester, std::string_view body, std::string_view transaction,
                          const std::array<uint8_t, 4>& version, size_t limit) {
    DhtWriter w(limit);
    // "1:rd" opens the "r" dictionary, the body's keys go in unchanged, and "e" closes it before
    // "1:t".
    w.Raw("d2:ip").String(DhtCompactEndpoint(requester)).Raw("1:rd").Raw(body).Raw("e1:t").String(transaction);
    w.Raw("1:v").String(version.data(), 4).Raw("1:y1:re");
    return w.Failed() ? std::string() : w.Take();
}

}  // namespace quarvel
