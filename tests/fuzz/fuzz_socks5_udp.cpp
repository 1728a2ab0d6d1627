// Datagrams from a SOCKS5 UDP relay. Input: the datagram as the relay
// sends it. Unwrap must take exactly the whole, unfragmented datagrams
// with an IPv4 or IPv6 source; what it takes must wrap back to the same
// bytes (the reserved ones aside), and its payload must be the datagram's
// tail. The input's head, taken as a host name, must also survive a trip
// through the address writer and reader.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "net/socks5_stream.h"
#include "net/socks5_udp_association.h"

namespace {

using quarvel::Endpoint;
using quarvel::Socks5Address;
using quarvel::Socks5UdpAssociation;

void Check(bool condition) {
    if (!condition) std::abort();
}

// What Unwrap should say, worked out from the bytes alone.
bool ShouldTake(std::string_view d) {
    if (d.size() < 4 || d[2] != 0) return false;
    switch (static_cast<uint8_t>(d[3])) {
    case 1: return d.size() >= 10;
    case 4: return d.size() >= 22;
    default: return false;
    }
}

bool IsV4MappedSource(std::string_view d) {
    static const char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
    return static_cast<uint8_t>(d[3]) == 4 && std::memcmp(d.data() + 4, kPrefix, 12) == 0;
}

void CheckUnwrap(std::string_view datagram) {
    Endpoint from;
    std::string_view payload;
    bool taken = Socks5UdpAssociation::Unwrap(datagram, from, payload);
    Check(taken == ShouldTake(datagram));
    if (!taken) return;
    size_t header = static_cast<uint8_t>(datagram[3]) == 1 ? 10 : 22;
    Check(payload.data() == datagram.data() + header && payload.size() == datagram.size() - header);
    Check(from.HasAddress());

    std::string again = Socks5UdpAssociation::Wrap(from, payload);
    if (IsV4MappedSource(datagram)) {
        // Written back as IPv4: same address and port, 12 bytes shorter.
        Check(again.size() == datagram.size() - 12 && again[3] == 1);
        Check(again.compare(4, 4, datagram.data() + 16, 4) == 0);
        Check(again.compare(8, std::string::npos, datagram.data() + 20, datagram.size() - 20) == 0);
    } else {
        std::string expected(datagram);
        expected[0] = expected[1] = 0;
        Check(again == expected);
    }
}

void CheckName(std::string_view input) {
    if (input.size() < 2) return;
    uint16_t port = static_cast<uint16_t>(static_cast<uint8_t>(input[0]) << 8 | static_cast<uint8_t>(input[1]));
    std::string name(input.substr(2, 300));
    Endpoint to(name, port);
    std::string wrapped = Socks5UdpAssociation::Wrap(to, "payload");
    if (wrapped.empty()) {
        Check(!to.HasAddress() && (name.empty() || name.size() > 255));
        return;
    }
    Socks5Address read;
    size_t used = quarvel::ReadSocks5Address(std::string_view(wrapped).substr(3), read);
    Check(used > 0 && 3 + used + 7 == wrapped.size());
    Check(read.m_endpoint.Port() == port);
    if (to.HasAddress()) {
        Check(read.m_nType == Socks5Address::kIpv4 || read.m_nType == Socks5Address::kIpv6);
    } else {
        Check(read.m_nType == Socks5Address::kName && read.m_endpoint.Host() == name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckUnwrap(input);
    CheckName(input);
    return 0;
}
