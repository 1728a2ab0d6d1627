/*
 * Builds a DhtEngine whose hooks are wired to the harness instead of a network and clock. Each
 * send is captured into m_vecSent with the fake time it happened. Snapshots, debug lines and found
 * peers are stored in members, and time and randomness come from m_nNowMs and a seeded mt19937.
 * Tests feed datagrams through Deliver or Ask and move time with Tick. They make a node count as
 * answering with AnswerLastQuery or Verify, and read the routing table through the debug lines of
 * DumpTable. Message parses a captured datagram, and B, Query, Ep and Compact build the inputs.
 */
#pragma once
// A DhtEngine on a fake clock and a seeded random source, with every datagram
// it sends captured, and helpers to write queries and read replies.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dht/dht_engine.h"
#include "dht/dht_value.h"

namespace quarvel::dht_test {

// Bencodes a byte string as its length, a colon and the bytes, so "ab" becomes "2:ab".
inline std::string B(const std::string& bytes) { return std::to_string(bytes.size()) + ":" + bytes; }

// Packs the four octets with a first, so Ep(10, 0, 0, 1, p) gives address 0x0A000001.
inline DhtEndpoint Ep(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return DhtEndpoint::FromIpv4((uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d, port);
}

// Builds the 6-byte compact form: the four address bytes stored at offset 12 of m_address, then
// the port high byte first.
inline std::string Compact(const DhtEndpoint& e) {
    std::string out(reinterpret_cast<const char*>(e.m_address.data()) + 12, 4);
    out += static_cast<char>(e.m_nPort >> 8);
    out += static_cast<char>(e.m_nPort & 0xFF);
    return out;
}

// An id whose first byte is `first` and the rest derived from `n`.
inline std::string IdBytes(uint8_t first, uint32_t n) {
    std::string id(20, '\0');
    id[0] = static_cast<char>(first);
    for (size_t i = 1; i < 20; ++i) id[i] = static_cast<char>((n * 2654435761u) >> (i % 4 * 8));
    id[19] = static_cast<char>(n);
    id[18] = static_cast<char>(n >> 8);
    return id;
}

// "d1:ad<args>e1:q<method>1:t<tid>1:y1:qe"; `args` are the inner keys.
inline std::string Query(const std::string& method, const std::string& args, const std::string& tid = "aa",
                         const std::string& extra = "") {
    // `extra` goes after the method and before the transaction id, inside the outer dictionary.
    return "d1:ad" + args + "e1:q" + B(method) + extra + "1:t" + B(tid) + "1:y1:qe";
}

// A parsed datagram that keeps its bytes.
struct Message {
    std::string m_strBytes;
    DhtValueTree m_tree;

    // m_bParsed is set in the body, which overrides its default of false.
    explicit Message(std::string bytes) : m_strBytes(std::move(bytes)) {
        m_bParsed = m_tree.Parse(reinterpret_cast<const uint8_t*>(m_strBytes.data()), m_strBytes.size());
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    bool m_bParsed = false;
    const DhtValue* Root() const { return m_tree.Root(); }
    // Replies keep their fields under "r" and queries under "a", so the same accessors read
    // either.
    const DhtValue* Body() const {
        const DhtValue* r = m_tree.GetDictionary(Root(), "r");
        return r ? r : m_tree.GetDictionary(Root(), "a");
    }
    std::string Str(const DhtValue* dict, const std::string& key) const {
        std::string_view v = m_tree.GetString(dict, key);
        // A missing key is told apart by a null data pointer, so an empty string value still reads
        // as "".
        return v.data() ? std::string(v) : std::string("<absent>");
    }
    std::string Top(const std::string& key) const { return Str(Root(), key); }
    std::string Field(const std::string& key) const { return Str(Body(), key); }
    int64_t Int(const std::string& key) const { return m_tree.GetInteger(Body(), key, -1); }
    bool Has(const std::string& key) const { return m_tree.Get(Body(), key) != nullptr; }
    // Counts items until ListItem returns null; a missing key or a non-list value gives 0.
    size_t ListSize(const std::string& key) const {
        size_t n = 0;
        while (m_tree.ListItem(m_tree.Get(Body(), key), n)) ++n;
        return n;
    }
    std::string ListString(const std::string& key, size_t i) const {
        const DhtValue* v = m_tree.ListItem(m_tree.Get(Body(), key), i);
        return v && v->m_nType == DhtValue::kString ? std::string(v->m_bytes) : std::string();
    }
};

struct Sent {
    DhtEndpoint m_to;
    std::string m_strBytes;
    int64_t m_nSentMs = 0;
};

class Harness {
public:
    explicit Harness(uint32_t seed = 7, std::string snapshot = {}) : m_random(seed) {
        Create(std::move(snapshot));
    }

    // This can be called again to replace the engine, for example to start a new one from a saved
    // m_strSnapshot. Captured sends and the clock are kept.
    void Create(std::string snapshot) {
        DhtEngine::Hooks hooks;
        hooks.m_fnSend = [this](const DhtEndpoint& to, const uint8_t* data, size_t length) {
            m_vecSent.push_back({to, std::string(reinterpret_cast<const char*>(data), length), m_nNowMs});
        };
        hooks.m_fnSaveTable = [this](std::string s) { m_strSnapshot = std::move(s); };
        hooks.m_fnDebug = [this](const std::string& line) { m_vecDebug.push_back(line); };
        hooks.m_fnNowMs = [this] { return m_nNowMs; };
        // Unix time moves with the fake clock, whole seconds added to the fixed base in m_nUnix.
        hooks.m_fnUnixSeconds = [this] { return m_nUnix + m_nNowMs / 1000; };
        hooks.m_fnRandom = [this](uint8_t* out, size_t n) {
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(m_random());
        };
        hooks.m_fnPeers = [this](const std::string& hash, const std::vector<DhtEndpoint>& peers) {
            for (const DhtEndpoint& p : peers) m_vecPeers.emplace_back(hash, p);
        };
        hooks.m_fnListenPort = [this] { return m_nListenPort; };
        m_engine = std::make_unique<DhtEngine>(std::move(hooks), snapshot);
    }

    DhtEngine& Engine() { return *m_engine; }

    // Feeds one datagram; returns what was sent to `from` in answer.
    std::vector<std::string> Deliver(const std::string& bytes, DhtEndpoint from) {  // a copy: sends may move `from`
        // Only sends made during this ProcessIncoming call, and only those addressed to `from`,
        // count as answers.
        size_t mark = m_vecSent.size();
        m_engine->ProcessIncoming(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), from);
        std::vector<std::string> out;
        for (size_t i = mark; i < m_vecSent.size(); ++i)
            if (m_vecSent[i].m_to == from) out.push_back(m_vecSent[i].m_strBytes);
        return out;
    }
    // The one reply expected, or "" when there was none.
    std::string Ask(const std::string& bytes, const DhtEndpoint& from) {
        // An empty result means no answer; more than one answer fails the test but still returns
        // the last.
        std::vector<std::string> out = Deliver(bytes, from);
        EXPECT_LE(out.size(), 1u);
        return out.empty() ? std::string() : out.back();
    }

    void Tick(int count = 1) {
        for (int i = 0; i < count; ++i) {
            // Each tick moves the fake clock 500 ms forward before the engine runs.
            m_nNowMs += 500;
            m_engine->Tick();
        }
    }

    // Makes `node` answer the engine's last query to it, so that the engine
    // counts it as verified (and as a contact, under `id`).
    void AnswerLastQuery(const DhtEndpoint& node, const std::string& id, const std::string& body = "") {
        // Searches newest first and skips the engine's own replies. The answer echoes the query's
        // transaction id so the engine can match it.
        for (size_t i = m_vecSent.size(); i-- > 0;) {
            if (m_vecSent[i].m_to != node) continue;
            Message q(m_vecSent[i].m_strBytes);
            if (q.Top("y") != "q") continue;
            Deliver("d1:rd2:id20:" + id + body + "e1:t" + B(q.Top("t")) + "1:y1:re", node);
            return;
        }
        ADD_FAILURE() << "no query was sent to " << node.ToText();
    }
    // AddNode must make the engine send a query to the node first, or AnswerLastQuery finds
    // nothing to answer.
    void Verify(const DhtEndpoint& node, const std::string& id) {
        m_engine->AddNode(node);
        AnswerLastQuery(node, id);
    }

    // The lines of a fresh DumpTable, and the bucket count it shows.
    std::vector<std::string> Dump() {
        m_vecDebug.clear();
        m_engine->DumpTable();
        return m_vecDebug;
    }
    int BucketCount() {
        for (const std::string& line : Dump())
            if (line.rfind("DHT: Num buckets: ", 0) == 0) return std::stoi(line.substr(18));
        return -1;
    }

    std::mt19937 m_random;
    int64_t m_nNowMs = 1000000;
    int64_t m_nUnix = 1700000000;
    int32_t m_nListenPort = -1;
    std::vector<Sent> m_vecSent;
    std::vector<std::string> m_vecDebug;
    std::vector<std::pair<std::string, DhtEndpoint>> m_vecPeers;
    std::string m_strSnapshot;

private:
    std::unique_ptr<DhtEngine> m_engine;
};

}  // namespace quarvel::dht_test
