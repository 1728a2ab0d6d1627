// Datagrams from anyone, fed to a fresh DHT node. The input is a run of
// frames: one byte (bits 0-1 pick the source among three IPv4 endpoints and
// one IPv6 one; bit 7 ticks the node half a second first), a 16-bit
// big-endian length, then the datagram. A node was asked to ping source 0 and
// to look up an info-hash through source 1 as its router, so replies have
// transactions to match; a `t` of "TTTT" in a frame is replaced by the id of
// the last query the node sent to that frame's source.
// Everything the node sends must be well-formed and fit a datagram, and the
// node must stay within its memory bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dht/dht_engine.h"
#include "dht/dht_value.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quarvel;
    int64_t nowMs = 1000000;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    DhtEndpoint sources[4] = {DhtEndpoint::FromIpv4(0x0A000001, 6881), DhtEndpoint::FromIpv4(0x0A000002, 6882),
                              DhtEndpoint::FromIpv4(0xC0A80001, 1), DhtEndpoint{}};
    sources[3].m_address[0] = 0x20;
    sources[3].m_address[1] = 0x01;
    sources[3].m_address[15] = 1;
    sources[3].m_nPort = 6881;
    std::string lastTid[4];
    DhtEngine::Hooks hooks;
    hooks.m_fnSend = [&](const DhtEndpoint& to, const uint8_t* bytes, size_t length) {
        Check(length <= 1500);
        DhtValueTree tree;
        Check(tree.Parse(bytes, length));
        std::string_view y = tree.GetString(tree.Root(), "y", 1);
        Check(y.data() != nullptr);
        std::string_view t = tree.GetString(tree.Root(), "t");
        if (y == "q") {
            Check(t.size() == 4);
            for (size_t i = 0; i < 4; ++i)
                if (sources[i] == to) lastTid[i].assign(t);
        } else {
            Check(y == "r" && length <= 1438 && t.data() != nullptr);
        }
    };
    hooks.m_fnNowMs = [&] { return nowMs; };
    hooks.m_fnUnixSeconds = [&] { return 1700000000 + nowMs / 1000; };
    hooks.m_fnRandom = [&](uint8_t* out, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            out[i] = static_cast<uint8_t>(state);
        }
    };
    hooks.m_fnPeers = [](const std::string& hash, const std::vector<DhtEndpoint>& peers) {
        Check(hash.size() == 20);
        for (const DhtEndpoint& p : peers) Check(p.m_nPort != 0 && p.IsIpv4());
    };
    hooks.m_fnListenPort = [] { return 6881; };
    DhtEngine engine(std::move(hooks), {});

    engine.AddBootstrapNode(sources[1]);
    engine.AnnounceInfoHash(std::string(20, 'h'), 0, "name");
    engine.AddNode(sources[0]);

    size_t at = 0;
    while (at + 3 <= size) {
        uint8_t control = data[at];
        size_t length = (size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        length = std::min(length, size - at);
        std::string datagram(reinterpret_cast<const char*>(data + at), length);
        at += length;
        if (control & 0x80) {
            nowMs += 500;
            engine.Tick();
        }
        const std::string& last = lastTid[control & 3];
        size_t tid = datagram.find("1:t4:TTTT");
        if (tid != std::string::npos && last.size() == 4) datagram.replace(tid + 5, 4, last);
        engine.ProcessIncoming(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(),
                               sources[control & 3]);
    }
    Check(engine.MemoryUse() < (32u << 20));
    return 0;
}
