/*
 * Answers incoming DHT queries and builds their bencoded reply bodies. Classify maps a query's
 * method name and arguments to a DhtMethod, and Respond then dispatches to one builder per method.
 * find_node and get_peers draw contacts from the shared routing table, while announce_peer and
 * vote write into the peer and vote stores after a token check. Tokens are SHA-1 hashes of two
 * 32-bit secrets plus the requester's address and port, and RotateSecrets keeps one older pair.
 * Replies are built against a draft bound and trimmed until they fit the query's byte budget.
 */
#include "dht/dht_responder.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "dht/dht_routing_table.h"
#include "dht/dht_writer.h"

namespace quarvel {

namespace {

// Contacts per nodes list. Nodes asks the table for twice this, so that after family filtering up
// to 8 can still remain.
constexpr size_t kMaxNodes = 8;
// Upper bound on the stored peers returned in one get_peers reply.
constexpr size_t kMaxValues = 100;
// A reply is first built against this bound, then trimmed to the budget.
constexpr size_t kDraftLimit = 4096;
// Bytes of a stored torrent name echoed back when the query asks for it.
constexpr size_t kMaxReplyName = 50;

// Writes the low byte first, so 0x01020304 becomes 04 03 02 01. Tokens and voter hashes depend on
// this exact byte order.
void PutLe32(uint8_t* out, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string IdBytes(const DhtId& id) { return id.ToString(); }

}  // namespace

DhtResponder::DhtResponder(const DhtRoutingTable& table, DhtTraffic& traffic, std::function<uint32_t()> random)
    : m_table(table), m_traffic(traffic), m_fnRandom(std::move(random)) {
    // Both pairs are drawn at construction, so no token made before this object existed can match
    // either pair.
    m_secrets = {m_fnRandom(), m_fnRandom()};
    m_previousSecrets = {m_fnRandom(), m_fnRandom()};
}

bool DhtResponder::Classify(const DhtValueTree& tree, const DhtValue* args, std::string_view name,
                            DhtMethod& method) {
    struct Row {
        std::string_view name;
        DhtMethod method;
    };
    static constexpr Row kMethods[] = {
        {"ping", DhtMethod::kPing},   {"find_node", DhtMethod::kFindNode},
        {"get_peers", DhtMethod::kGetPeers}, {"announce_peer", DhtMethod::kAnnouncePeer},
        {"vote", DhtMethod::kVote},   {"get", DhtMethod::kGet},
        {"put", DhtMethod::kPut},
    };
    // Exact, case-sensitive match against the table; the first match wins.
    bool known = false;
    for (const Row& row : kMethods) {
        if (row.name == name) {
            method = row.method;
            known = true;
            break;
        }
    }
    // Looked up before the name check because the fallback for unknown names and the
    // required-argument checks for known ones both use them.
    bool hasTarget = tree.GetString(args, "target", 20).data() != nullptr;
    bool hasInfoHash = tree.GetString(args, "info_hash", 20).data() != nullptr;
    // For an unknown name a target wins, so an unrecognised name carrying both keys is answered as
    // find_node.
    if (!known) {
        // Newer methods are answered with what we know of them.
        if (hasTarget) method = DhtMethod::kFindNode;
        else if (hasInfoHash) method = DhtMethod::kGetPeers;
        else return false;
        return true;
    }
    // Known methods are valid only with their required arguments: find_node needs a target,
    // get_peers an info_hash, and put a 64-byte sig and a 32-byte k. Every other known method is
    // accepted as is.
    switch (method) {
        case DhtMethod::kFindNode: return hasTarget;
        case DhtMethod::kGetPeers: return hasInfoHash;
        case DhtMethod::kPut:
            return tree.GetString(args, "sig", 64).data() != nullptr && tree.GetString(args, "k", 32).data() != nullptr;
        default: return true;
    }
}

// Hash input is 8 secret bytes, then 4 IPv4 or 16 IPv6 address bytes, then the port as 4
// little-endian bytes. That is 16 bytes hashed for IPv4 and 28 for IPv6, giving a 20-byte token.
std::string DhtResponder::Token(const DhtEndpoint& requester, bool previous) const {
    const std::array<uint32_t, 2>& s = previous ? m_previousSecrets : m_secrets;
    uint8_t input[8 + 16 + 4];
    size_t n = 0;
    PutLe32(input, s[0]);
    PutLe32(input + 4, s[1]);
    if (requester.IsIpv4()) {
        PutLe32(input + 8, requester.Ipv4());
        n = 12;
    } else {
        std::copy(requester.m_address.begin(), requester.m_address.end(), input + 8);
        n = 24;
    }
    PutLe32(input + n, requester.m_nPort);
    n += 4;
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(input, n, digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

void DhtResponder::RotateSecrets() {
    // Saving the current pair before drawing the new one is what keeps tokens issued just before
    // the rotation valid.
    m_previousSecrets = m_secrets;
    m_secrets = {m_fnRandom(), m_fnRandom()};
}

void DhtResponder::Expire(int64_t now) {
    m_peers.Expire(now);
    m_votes.Expire(now);
}

bool DhtResponder::CheckToken(const DhtQuery& q, std::string_view token) {
    // Only 20-byte tokens are compared. A token presented from another address or port fails,
    // since both are part of the hash input.
    return token.size() == SHA_DIGEST_LENGTH && (token == Token(q.m_source) || token == Token(q.m_source, true));
}

std::string DhtResponder::PingReply(const DhtEndpoint& requester, std::string_view transaction, const DhtId& own,
                                    const std::array<uint8_t, 4>& version, size_t limit) {
    // The body holds only the own id; DhtBuildReply adds the transaction and version and is given
    // the query's limit.
    DhtWriter body(kDraftLimit);
    body.Raw("2:id").String(IdBytes(own));
    return DhtBuildReply(requester, body.Data(), transaction, version, limit);
}

// Up to `count` good contacts closest to the target, of the requester's
// address family: 26-byte entries for IPv4, 38 for IPv6.
std::string DhtResponder::Nodes(const DhtId& target, const DhtEndpoint& requester, size_t count) const {
    std::string out;
    size_t added = 0;
    // Only good contacts are requested, and contacts of the other address family are skipped, so
    // the result may hold fewer than count entries.
    for (const DhtContact* c : m_table.Closest(target, 2 * kMaxNodes, true)) {
        if (added >= count) break;
        if (c->m_endpoint.IsIpv4() != requester.IsIpv4()) continue;
        out += IdBytes(c->m_id);
        out += DhtCompactEndpoint(c->m_endpoint);
        ++added;
    }
    return out;
}

DhtResponder::Answer DhtResponder::Respond(const DhtQuery& q, const DhtId& own, const std::array<uint8_t, 4>& version,
                                           int64_t now) {
    switch (q.m_nMethod) {
        // Only announce_peer and vote can report a valid token; every other reply carries the flag
        // false.
        case DhtMethod::kPing: return {PingReply(q.m_source, q.m_transaction, own, version, q.m_nBudget), false};
        case DhtMethod::kFindNode: return {FindNode(q, own, version), false};
        case DhtMethod::kGetPeers: return {GetPeers(q, own, version), false};
        case DhtMethod::kAnnouncePeer: return AnnouncePeer(q, own, version, now);
        case DhtMethod::kVote: return Vote(q, own, version, now);
        // Mutable and immutable items are not stored here.
        case DhtMethod::kGet:
        // An empty Answer means no reply is sent.
        case DhtMethod::kPut: return {};
    }
    return {};
}

std::string DhtResponder::FindNode(const DhtQuery& q, const DhtId& own, const std::array<uint8_t, 4>& version) {
    DhtId target = DhtId::FromString(q.m_pTree->GetString(q.m_pArgs, "target", 20));
    std::string nodes = Nodes(target, q.m_source, kMaxNodes);
    // 20 id bytes plus a 6-byte IPv4 or 18-byte IPv6 compact endpoint.
    size_t entry = q.m_source.IsIpv4() ? 26 : 38;
    for (;;) {
        DhtWriter body(kDraftLimit);
        body.Raw("2:id").String(IdBytes(own)).Raw(q.m_source.IsIpv4() ? "5:nodes" : "6:nodes6").String(nodes);
        std::string reply = DhtBuildReply(q.m_source, body.Data(), q.m_transaction, version, q.m_nBudget);
        // An empty reply from DhtBuildReply is treated as not fitting. One contact is dropped per
        // round; once the list is empty, that reply is returned even if it is empty too.
        if (!reply.empty() || nodes.empty()) return reply;
        nodes.resize(nodes.size() - entry);
    }
}

std::string DhtResponder::GetPeers(const DhtQuery& q, const DhtId& own, const std::array<uint8_t, 4>& version) {
    const DhtValueTree& tree = *q.m_pTree;
    DhtId infoHash = DhtId::FromString(tree.GetString(q.m_pArgs, "info_hash", 20));
    // A scrape only yields the two bit arrays when the torrent is stored, and it suppresses peer
    // values.
    bool scrape = tree.GetInteger(q.m_pArgs, "scrape", 0) != 0;
    bool noSeeds = tree.GetInteger(q.m_pArgs, "noseed", 0) != 0;
    bool askedName = tree.GetString(q.m_pArgs, "name").data() != nullptr;
    DhtStoredTorrent* torrent = m_peers.Find(infoHash);

    bool filters = scrape && torrent;
    std::string name;
    // Truncated to 50 bytes. An unknown torrent leaves the name empty, which leaves the key out
    // below.
    if (askedName && torrent) name = torrent->m_strName.substr(0, kMaxReplyName);

    // The values: at most 100; when more are stored, a uniform random
    // choice (a partial shuffle of the candidates).
    std::vector<const DhtStoredPeer*> values;
    if (torrent && !scrape) {
        for (const DhtStoredPeer& p : torrent->m_vecPeers)
            if (!(noSeeds && (p.m_nFlags & 1))) values.push_back(&p);
        if (values.size() > kMaxValues) {
            for (size_t i = 0; i < kMaxValues; ++i) {
                // Slot i takes a random pick from the not-yet-chosen tail [i, size), so the first
                // 100 slots hold a random subset. With 250 peers, slot 0 picks from 250 and slot
                // 99 from 151.
                size_t j = i + m_fnRandom() % (values.size() - i);
                std::swap(values[i], values[j]);
            }
            values.resize(kMaxValues);
        }
    }
    std::string nodes = Nodes(infoHash, q.m_source, kMaxNodes);
    size_t entry = q.m_source.IsIpv4() ? 26 : 38;
    // Always made from the current secrets.
    std::string token = Token(q.m_source);

    // Build, then trim to the budget: values first, then the filters, then
    // the nodes, then the name. id and token always stay.
    for (;;) {
        DhtWriter body(kDraftLimit);
        // Keys are written in the sorted order bencode dictionaries require: BFpe, BFsd, id, n,
        // nodes, token, values.
        if (filters) {
            const auto& downloaders = torrent->m_downloaders.Bits();
            const auto& seeds = torrent->m_seeds.Bits();
            body.Raw("4:BFpe").String(downloaders.data(), downloaders.size());
            body.Raw("4:BFsd").String(seeds.data(), seeds.size());
        }
        body.Raw("2:id").String(IdBytes(own));
        if (!name.empty()) body.Raw("1:n").String(name);
        body.Raw(q.m_source.IsIpv4() ? "5:nodes" : "6:nodes6").String(nodes);
        body.Raw("5:token").String(token);
        if (!values.empty()) {
            body.Raw("6:valuesl");
            for (const DhtStoredPeer* p : values) body.String(p->m_compact.data(), p->m_compact.size());
            body.Raw("e");
        }
        // Built against the draft bound rather than the budget, so the excess can be measured and
        // trimmed precisely.
        std::string reply = DhtBuildReply(q.m_source, body.Data(), q.m_transaction, version, kDraftLimit);
        if (reply.size() <= q.m_nBudget) return reply;
        size_t over = reply.size() - q.m_nBudget;
        if (!values.empty()) {
            // Each value costs 8 bytes ("6:" plus 6), so ceil(over/8) drops just enough: 20 bytes
            // over drops 3 values.
            size_t drop = (over + 7) / 8;
            values.resize(values.size() > drop ? values.size() - drop : 0);
        } else if (filters) {
            // Both bit arrays go at once.
            filters = false;
        } else if (!nodes.empty()) {
            // Drops ceil(over/entry) contacts, never more than are present. For IPv4, 30 bytes
            // over drops 2 entries, which is 52 bytes.
            size_t drop = std::min(nodes.size() / entry, (over + entry - 1) / entry);
            nodes.resize(nodes.size() - drop * entry);
        } else if (!name.empty()) {
            name.clear();
        } else {
            // Only id, token and an empty nodes string remain and they still exceed the budget, so
            // no reply is sent.
            return {};
        }
    }
}

DhtResponder::Answer DhtResponder::AnnouncePeer(const DhtQuery& q, const DhtId& own,
                                                const std::array<uint8_t, 4>& version, int64_t now) {
    const DhtValueTree& tree = *q.m_pTree;
    // -1 marks a missing port, which fails the range check unless implied_port is set.
    int64_t port = tree.GetInteger(q.m_pArgs, "port", -1);
    bool impliedPort = tree.GetInteger(q.m_pArgs, "implied_port", 0) != 0;
    std::string_view infoHash = tree.GetString(q.m_pArgs, "info_hash", 20);
    std::string_view token = tree.GetString(q.m_pArgs, "token");
    // Port 0 is refused as well: nobody can connect to it.
    if (!impliedPort && (port <= 0 || port > 65535)) {
        m_traffic.m_badPort.Add(q.m_nLength);
        return {};
    }
    if (!infoHash.data()) {
        m_traffic.m_missingInfoHash.Add(q.m_nLength);
        return {};
    }
    if (!token.data()) {
        m_traffic.m_missingToken.Add(q.m_nLength);
        return {};
    }
    if (!CheckToken(q, token)) {
        m_traffic.m_badToken.Add(q.m_nLength);
        return {};
    }
    if (!q.m_source.IsIpv4()) {
        m_traffic.m_notIpv4.Add(q.m_nLength);
        return {};
    }
    // With implied_port the query's source port is stored and the port argument is ignored.
    uint16_t stored = impliedPort ? q.m_source.m_nPort : static_cast<uint16_t>(port);
    DhtEndpoint peer = q.m_source;
    peer.m_nPort = stored;
    std::string compact = DhtCompactEndpoint(peer);
    // The compact form is copied into a 6-byte array; only IPv4 sources reach this point.
    std::array<uint8_t, 6> bytes{};
    std::copy(compact.begin(), compact.end(), bytes.begin());
    std::string_view name = tree.GetString(q.m_pArgs, "name");
    bool seed = tree.GetInteger(q.m_pArgs, "seed", 0) != 0;
    // A missing name is passed as an empty view.
    m_peers.Announce(DhtId::FromString(infoHash), bytes, seed, name.data() ? name : std::string_view(), now);
    // The reply reuses the ping body, and the true flag tells the caller the token checked out.
    return {PingReply(q.m_source, q.m_transaction, own, version, q.m_nBudget), true};
}

DhtResponder::Answer DhtResponder::Vote(const DhtQuery& q, const DhtId& own, const std::array<uint8_t, 4>& version,
                                        int64_t now) {
    const DhtValueTree& tree = *q.m_pTree;
    std::string_view token = tree.GetString(q.m_pArgs, "token");
    std::string_view target = tree.GetString(q.m_pArgs, "target", 20);
    // Here the token is checked before the target, and a missing target counts under the missing
    // info_hash counter.
    if (!token.data()) {
        m_traffic.m_missingToken.Add(q.m_nLength);
        return {};
    }
    if (!CheckToken(q, token)) {
        m_traffic.m_badToken.Add(q.m_nLength);
        return {};
    }
    if (!target.data()) {
        m_traffic.m_missingInfoHash.Add(q.m_nLength);
        return {};
    }
    if (!q.m_source.IsIpv4()) {
        m_traffic.m_notIpv4.Add(q.m_nLength);
        return {};
    }
    uint8_t address[4];
    // The voter key is the SHA-1 of the source IPv4 address, so one address votes as one voter
    // whatever port it uses.
    PutLe32(address, q.m_source.Ipv4());
    uint8_t voter[SHA_DIGEST_LENGTH];
    SHA1(address, sizeof address, voter);
    std::array<uint32_t, 5> counts =
        m_votes.Vote(DhtId::FromString(target), tree.GetInteger(q.m_pArgs, "vote", 0), voter, now);
    char list[128];
    // Five counts as a bencoded list under key "v". Five 10-digit values need at most 65 bytes,
    // well inside 128.
    std::snprintf(list, sizeof list, "1:vli%uei%uei%uei%uei%uee", counts[0], counts[1], counts[2], counts[3],
                  counts[4]);
    DhtWriter body(kDraftLimit);
    body.Raw("2:id").String(IdBytes(own)).Raw(list);
    return {DhtBuildReply(q.m_source, body.Data(), q.m_transaction, version, q.m_nBudget), true};
}

}  // namespace quarvel
