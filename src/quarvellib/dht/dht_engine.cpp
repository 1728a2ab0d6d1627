/*
 * Runs a BitTorrent DHT node over bencoded datagrams. Each incoming datagram is sorted into query,
 * reply or error. Queries pass the node quota and the per-source budget before the responder
 * answers them. Replies and errors are matched to pending transactions, which feed contacts into
 * the routing table and candidates into iterative lookups. Sending, clocks, randomness,
 * persistence and peer delivery all go through the hooks. Tick must be called periodically: it
 * expires transactions, schedules bootstrap, pings contacts and sweeps finished lookups, and a
 * finished get_peers lookup sends the announces.
 */
#include "dht/dht_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/random_bytes.h"
#include "dht/dht_lookup.h"
#include "dht/dht_responder.h"
#include "dht/dht_routing_table.h"
#include "dht/dht_source_guard.h"
#include "dht/dht_traffic.h"
#include "dht/dht_value.h"
#include "dht/dht_writer.h"

namespace quarvel {

namespace {

// A transaction older than 4000 ms has failed. One older than 1000 ms is marked slow once, and its
// lookup is told and driven again.
constexpr int64_t kTransactionTimeoutMs = 4000;
constexpr int64_t kTransactionSlowMs = 1000;
// Bounds on what this node itself keeps in flight.
constexpr size_t kMaxTransactions = 1024;
// Once 64 lookups run, StartLookup returns null.
constexpr size_t kMaxLookups = 64;
// AddBootstrapNode ignores endpoints beyond the 64th.
constexpr size_t kMaxBootstrapNodes = 64;
// A snapshot is ours, but a file on disk is still input: bounded.
constexpr size_t kMaxSnapshot = 256 * 1024;
// LoadTable reads at most this many 26-byte entries.
constexpr size_t kMaxSnapshotNodes = 4096;
// If a snapshot's age field is a day or more behind the current Unix time, only its id and depth
// are loaded, not its contacts.
constexpr int64_t kSnapshotMaxAge = 86400;  // seconds

// These are counts of Tick calls. Secrets rotate every 300 ticks, the table is saved every 600 and
// the depth is checked every 4.
constexpr int kTicksPerRotation = 300;
constexpr int kTicksPerSave = 600;
constexpr int kTicksPerDepthCheck = 4;

// The fixed layout of a plain ping, answered without parsing:
// d1:ad2:id20:<id>e1:q4:ping1:t4:<tid>1:v4:<version>1:y1:qe
constexpr size_t kPlainPingLength = 67;

// Checks the fixed text around the 20-byte id (offsets 12 to 31), the 4-byte transaction id (47 to
// 50) and the 4-byte version (56 to 59). The caller must already have checked that the length is
// 67.
bool IsPlainPing(const uint8_t* d) {
    auto at = [d](size_t offset, const char* text) {
        return std::memcmp(d + offset, text, std::strlen(text)) == 0;
    };
    return at(0, "d1:ad2:id20:") && at(32, "e1:q4:ping1:t4:") && at(51, "1:v4:") && at(60, "1:y1:qe");
}

std::string_view Bytes(const uint8_t* data, size_t length) {
    return std::string_view(reinterpret_cast<const char*>(data), length);
}

// Any length other than 4 gives four zero bytes.
std::array<uint8_t, 4> VersionOf(std::string_view v) {
    std::array<uint8_t, 4> out{};
    if (v.size() == 4) std::memcpy(out.data(), v.data(), 4);
    return out;
}

}  // namespace

struct DhtEngine::Impl {
    // Only kLookup transactions lead back to a lookup. Replies to pings and announces only update
    // the table.
    enum class Purpose : uint8_t { kPing, kLookup, kAnnounce };

    // An outstanding query, matched back by both its id and the endpoint it was sent to. m_nLookup
    // holds the lookup serial for kLookup and 0 otherwise.
    struct Transaction {
        uint32_t m_nId = 0;
        DhtId m_destId;
        bool m_bKnownId = false;  // false for routers and nodes named without an id
        DhtEndpoint m_endpoint;
        int64_t m_nSentMs = 0;
        // Set once, past 1000 ms, so the lookup hears about a slow candidate only once.
        bool m_bSlow = false;
        Purpose m_nPurpose = Purpose::kPing;
        uint32_t m_nLookup = 0;
    };

    Hooks m_hooks;
    std::array<uint8_t, 4> m_version{'U', 'T', 0, 0};
    DhtId m_myId;
    DhtTraffic m_traffic;
    DhtRoutingTable m_table;
    DhtResponder m_responder;
    DhtSourceGuard m_guard;
    DhtValueTree m_tree;
    std::vector<Transaction> m_vecTransactions;
    std::vector<std::unique_ptr<DhtLookup>> m_vecLookups;
    std::vector<DhtEndpoint> m_vecBootstrapNodes;

    // The smallest bucket span seen so far, or the one loaded from a snapshot. CheckDepth
    // bootstraps again when the current smallest span is more than 3 above it.
    int32_t m_nTargetDepth = 150;
    // Ticks until the next bootstrap. 0 means none is scheduled or one is running. -2 means the
    // last bootstrap filled the table, which also allows saving. It starts at 1 so that the first
    // Tick bootstraps.
    int32_t m_nBootstrapCountdown = 1;
    int32_t m_nBootstrapRetries = 0;
    int32_t m_nBootstrapAttempts = 0;
    int64_t m_tLastBootstrap = 0;
    bool m_bBootstrapRunning = false;
    // PingContacts fires once every m_nPingBatch * m_nPingInterval + 1 ticks. With 1 and 6 that is
    // every 7 ticks.
    int32_t m_nPingCountdown = 0;
    int32_t m_nPingBatch = 1;
    int32_t m_nPingInterval = 6;
    int64_t m_nQuota = 0;  // bytes per tick, 0 = unlimited
    // A byte allowance refilled by the quota on each Tick. A query is refused while it is at or
    // below zero.
    int64_t m_nBalance = 0;
    bool m_bEnabled = true;
    bool m_bReadOnly = false;
    uint64_t m_nTicks = 0;
    // Starts at 1, so a lookup serial is never the 0 that non-lookup transactions carry.
    uint32_t m_nNextSerial = 1;

    // m_myId must be set before m_table and m_responder, which are built from it; the declaration
    // order above ensures this. The source guard is seeded with 64 random bits.
    explicit Impl(Hooks hooks)
        : m_hooks(std::move(hooks)),
          m_myId(RandomId()),
          m_table(m_myId),
          m_responder(m_table, m_traffic, [this] { return Random32(); }),
          m_guard((uint64_t{Random32()} << 32) | Random32()) {}

    // ---- Hooks ----

    // Ids, token secrets and transaction ids all come from the random hook:
    // unpredictable when live (a guessed secret forges tokens, a guessed
    // transaction id forges replies), repeatable under a seeded source in
    // tests. Without a hook the kernel's random source is used.
    void RandomBytes(uint8_t* out, size_t length) {
        if (m_hooks.m_fnRandom)
            m_hooks.m_fnRandom(out, length);
        else
            SystemRandomBytes(out, length);
    }
    uint32_t Random32() {
        uint8_t b[4];
        RandomBytes(b, 4);
        // Assembles the four random bytes big-endian.
        return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    }
    DhtId RandomId() {
        uint8_t b[20];
        RandomBytes(b, sizeof b);
        return DhtId::FromBytes(b);
    }
    // Without a clock hook the time reads 0, so ages and round-trip times come out as 0.
    int64_t NowMs() const { return m_hooks.m_fnNowMs ? m_hooks.m_fnNowMs() : 0; }
    int64_t NowSeconds() const { return m_hooks.m_fnUnixSeconds ? m_hooks.m_fnUnixSeconds() : 0; }
    void Debug(const std::string& line) {
        if (m_hooks.m_fnDebug) m_hooks.m_fnDebug("DHT: " + line);
    }
    void Send(const DhtEndpoint& to, const std::string& bytes) {
        if (m_hooks.m_fnSend) m_hooks.m_fnSend(to, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }

    // ---- Contacts ----

    bool IsBootstrapNode(const DhtEndpoint& e) const {
        // A linear search over at most 64 entries.
        return std::find(m_vecBootstrapNodes.begin(), m_vecBootstrapNodes.end(), e) != m_vecBootstrapNodes.end();
    }

    // Only nodes that talked to us directly get here: a node merely named
    // in someone's reply is a lookup candidate, never a contact, so a reply
    // cannot push answering contacts out of the table.
    void NoteContact(const DhtId& id, const DhtEndpoint& endpoint, int32_t rtt, std::string_view version,
                     bool replied) {
        // Routers never enter the table, since their real ids are unknown.
        if (!DhtIsUsableEndpoint(endpoint) || IsBootstrapNode(endpoint)) return;
        DhtContact c;
        c.m_id = id;
        c.m_endpoint = endpoint;
        c.m_nRtt = rtt;
        c.m_version = VersionOf(version);
        c.m_tFirstSeen = NowSeconds();
        // A contact learned from one of its queries keeps m_tLastReply at 0 until it answers one
        // of ours.
        c.m_tLastReply = replied ? c.m_tFirstSeen : 0;
        m_table.Add(c);
    }

    // ---- Sending queries ----

    // Nothing is sent while the node is disabled; a lookup running then sees
    // its queries fail at once and ends, instead of idling on for 14 s.
    bool SendQuery(const DhtEndpoint& to, const DhtId* destId, std::string_view method, std::string_view args,
                   Purpose purpose, uint32_t lookup) {
        // A false return here is what Drive turns into a failed candidate.
        if (!m_bEnabled || !DhtIsUsableEndpoint(to) || m_vecTransactions.size() >= kMaxTransactions) return false;
        // Bounded: a broken random source must not hang the node.
        uint32_t tid = 0;
        bool unique = false;
        // Sixteen tries are made to find an id that no pending transaction uses.
        for (int attempt = 0; attempt < 16 && !unique; ++attempt) {
            tid = Random32();
            unique = std::none_of(m_vecTransactions.begin(), m_vecTransactions.end(),
                                  [tid](const Transaction& t) { return t.m_nId == tid; });
        }
        if (!unique) return false;
        // An empty result means the query would exceed the datagram limit.
        std::string bytes = DhtBuildQuery(method, args, m_bReadOnly, tid, m_version);
        if (bytes.empty()) {
            Debug(purpose == Purpose::kLookup ? "SendFindNode blob exceeds maximum size."
                                              : "DhtSendRPC blob exceeds maximum size.");
            return false;
        }
        Transaction t;
        t.m_nId = tid;
        // Without a known id, a failure of this query does not touch the routing table.
        t.m_bKnownId = destId != nullptr;
        if (destId) t.m_destId = *destId;
        t.m_endpoint = to;
        t.m_nSentMs = NowMs();
        t.m_nPurpose = purpose;
        t.m_nLookup = lookup;
        m_vecTransactions.push_back(t);
        m_traffic.m_sentQueries.Add(bytes.size());
        Send(to, bytes);
        return true;
    }

    bool SendPing(const DhtEndpoint& to, const DhtId* destId) {
        DhtWriter args(kDhtMaxDatagram);
        // The arguments form the bencoded dictionary d2:id20:<id>e.
        args.Raw("d2:id").String(m_myId.ToString()).Raw("e");
        return SendQuery(to, destId, "ping", args.Data(), Purpose::kPing, 0);
    }

    // ---- Incoming ----

    size_t ReplyLimit(const DhtEndpoint& source, size_t queryLength) const {
        // The limit depends on the address family. For an unverified source it is also capped at
        // kAmplification times the query's length, so a 67-byte plain ping gets at most 67 ×
        // kAmplification bytes back.
        size_t limit = source.IsIpv4() ? kDhtMaxReplyIpv4 : kDhtMaxReplyIpv6;
        // A forged source must not turn this node into an amplifier.
        if (!m_guard.IsVerified(source, NowMs()))
            limit = std::min(limit, DhtSourceGuard::kAmplification * queryLength);
        return limit;
    }

    // The node-wide quota, then the source's own budget.
    bool AdmitQuery(const DhtEndpoint& source, size_t length) {
        // Only the sign is checked before subtracting, so the balance can dip below zero by one
        // query's length. Example: a quota of 1024, a balance of 100 and a 300-byte query leave
        // -200, and the next Tick refills it to 824. The bytes are spent even if the source guard
        // then refuses.
        if (m_nQuota > 0) {
            if (m_nBalance <= 0) {
                m_traffic.m_noQuota.Add(length);
                return false;
            }
            m_nBalance -= static_cast<int64_t>(length);
        }
        if (!m_guard.Admit(source, NowMs())) {
            m_traffic.m_overBudget.Add(length);
            return false;
        }
        return true;
    }

    void SendReply(const DhtEndpoint& to, const std::string& reply) {
        if (reply.empty()) {
            Debug("dht blob exceeds maximum size.");
            return;
        }
        m_traffic.m_sentReplies.Add(reply.size());
        Send(to, reply);
    }

    void HandlePlainPing(const uint8_t* data, const DhtEndpoint& source) {
        m_traffic.m_receivedQueries.Add(kPlainPingLength);
        // The ping is counted as received even when it is dropped.
        if (!m_bEnabled || m_bReadOnly || !DhtIsUsableEndpoint(source)) return;
        if (!AdmitQuery(source, kPlainPingLength)) return;
        // Offsets 12, 47 and 56 are the id, transaction id and version checked by IsPlainPing.
        NoteContact(DhtId::FromBytes(data + 12), source, DhtContact::kRttUnknown, Bytes(data + 56, 4), false);
        SendReply(source, DhtResponder::PingReply(source, Bytes(data + 47, 4), m_myId, m_version,
                                                  ReplyLimit(source, kPlainPingLength)));
    }

    // The steps run in order: structure, then sender id, then method, then admission, then
    // contact, then answer. A malformed query is refused before it can spend quota or source
    // budget.
    void HandleQuery(const DhtValue* root, std::string_view tid, const DhtEndpoint& source, size_t length) {
        m_traffic.m_receivedQueries.Add(length);
        if (!m_bEnabled || m_bReadOnly || !DhtIsUsableEndpoint(source)) return;
        std::string_view name = m_tree.GetString(root, "q");
        const DhtValue* args = m_tree.GetDictionary(root, "a");
        // GetString signals a missing or mistyped key with a null data().
        if (!name.data() || !args || !tid.data()) {
            m_traffic.m_invalid.Add(length);
            return;
        }
        // The sender id is asked for as a 20-byte string.
        std::string_view id = m_tree.GetString(args, "id", 20);
        if (!id.data()) {
            m_traffic.m_missingId.Add(length);
            return;
        }
        DhtQuery query;
        if (!DhtResponder::Classify(m_tree, args, name, query.m_nMethod)) {
            m_traffic.m_invalid.Add(length);
            return;
        }
        if (!AdmitQuery(source, length)) return;
        // A sender marked read-only ("ro" set to 1) is answered but not added as a contact.
        if (m_tree.GetInteger(root, "ro", 0) != 1)
            NoteContact(DhtId::FromString(id), source, DhtContact::kRttUnknown, m_tree.GetString(root, "v", 4),
                        false);
        query.m_pTree = &m_tree;
        query.m_pArgs = args;
        query.m_transaction = tid;
        query.m_source = source;
        query.m_nLength = length;
        query.m_nBudget = ReplyLimit(source, length);
        DhtResponder::Answer answer = m_responder.Respond(query, m_myId, m_version, NowSeconds());
        // A valid token shows that the source received an earlier reply at its address. The source
        // is then verified, which lifts the amplification cap from ReplyLimit.
        if (answer.m_bTokenValid) m_guard.Verify(source, NowMs());
        // get and put queries are never answered here. Methods ordered up to kGetPeers are
        // answered regardless of token; later ones only with a valid token.
        bool answers = query.m_nMethod != DhtMethod::kGet && query.m_nMethod != DhtMethod::kPut;
        if (answers && (answer.m_bTokenValid || query.m_nMethod <= DhtMethod::kGetPeers))
            SendReply(source, answer.m_strReply);
    }

    // The transaction a reply or error answers: same id, same endpoint.
    bool TakeTransaction(std::string_view tid, const DhtEndpoint& source, Transaction& out) {
        // Our transaction ids are 4 bytes long. Matching also requires the same endpoint, so a
        // reply with a guessed id must also come from the queried address.
        if (tid.size() != 4) return false;
        uint32_t id = (uint32_t{static_cast<uint8_t>(tid[0])} << 24) | (uint32_t{static_cast<uint8_t>(tid[1])} << 16) |
                      (uint32_t{static_cast<uint8_t>(tid[2])} << 8) | uint32_t{static_cast<uint8_t>(tid[3])};
        auto it = std::find_if(m_vecTransactions.begin(), m_vecTransactions.end(), [&](const Transaction& t) {
            return t.m_nId == id && t.m_endpoint == source;
        });
        if (it == m_vecTransactions.end()) return false;
        out = *it;
        m_vecTransactions.erase(it);
        return true;
    }

    void HandleReply(const DhtValue* root, std::string_view tid, const DhtEndpoint& source, size_t length) {
        m_traffic.m_receivedReplies.Add(length);
        Transaction t;
        // An unmatched reply is counted and otherwise dropped.
        if (!TakeTransaction(tid, source, t)) return;
        const DhtValue* r = m_tree.GetDictionary(root, "r");
        std::string_view id = m_tree.GetString(r, "id", 20);
        // A reply without a 20-byte id counts as a failure of the query.
        if (!id.data()) {
            Failed(t);
            return;
        }
        // It received our query at its address and answered: verified.
        m_guard.Verify(source, NowMs());
        // The clamp keeps a measured round-trip time below kRttUnknown, so it never equals that
        // marker.
        int64_t rtt = std::clamp<int64_t>(NowMs() - t.m_nSentMs, 0, DhtContact::kRttUnknown - 1);
        NoteContact(DhtId::FromString(id), source, static_cast<int32_t>(rtt), m_tree.GetString(root, "v", 4), true);
        if (t.m_nPurpose != Purpose::kLookup) return;
        DhtLookup* lookup = FindLookup(t.m_nLookup);
        if (!lookup) return;
        DhtLookup::Candidate* c = lookup->Find(source);
        if (!c) return;
        std::string_view token = m_tree.GetString(r, "token");
        lookup->Replied(*c, token.data() ? token : std::string_view());
        // Compact node entries are a 20-byte id plus a 6-byte IPv4 or 18-byte IPv6 endpoint, 26 or
        // 38 bytes in all. A trailing partial entry is skipped: 60 bytes of nodes gives the
        // entries at offsets 0 and 26, and stops because 52 + 26 > 60.
        for (auto [key, size] : {std::pair<std::string_view, size_t>{"nodes", 26}, {"nodes6", 38}}) {
            std::string_view nodes = m_tree.GetString(r, key);
            for (size_t at = 0; nodes.data() && at + size <= nodes.size(); at += size) {
                const uint8_t* entry = reinterpret_cast<const uint8_t*>(nodes.data()) + at;
                DhtEndpoint e = DhtEndpointFromCompact(entry + 20, size - 20);
                DhtId nodeId = DhtId::FromBytes(entry);
                // Our own id is never added as a candidate.
                if (DhtIsUsableEndpoint(e) && nodeId != m_myId) lookup->Add(nodeId, e);
            }
        }
        if (lookup->GetKind() == DhtLookup::Kind::kGetPeers) DeliverValues(*lookup, m_tree.Get(r, "values"));
        // Drive sends queries to the candidates just added.
        Drive(*lookup);
    }

    void DeliverValues(const DhtLookup& lookup, const DhtValue* values) {
        std::vector<DhtEndpoint> peers;
        for (size_t i = 0;; ++i) {
            const DhtValue* v = m_tree.ListItem(values, i);
            if (!v) break;
            // Only 6-byte compact IPv4 values are taken; anything else is skipped. ListItem
            // returning null ends the loop, including when "values" is absent.
            if (v->m_nType != DhtValue::kString || v->m_bytes.size() != 6) continue;
            DhtEndpoint e = DhtEndpointFromCompact(reinterpret_cast<const uint8_t*>(v->m_bytes.data()), 6);
            if (DhtIsUsableEndpoint(e)) peers.push_back(e);
        }
        // The hook receives the 20-byte target as a raw string.
        if (!peers.empty() && m_hooks.m_fnPeers) m_hooks.m_fnPeers(lookup.Target().ToString(), peers);
    }

    void HandleError(std::string_view tid, const DhtEndpoint& source, size_t length) {
        m_traffic.m_receivedReplies.Add(length);
        Transaction t;
        if (!TakeTransaction(tid, source, t)) return;
        // An error reply also proves that the address received our query, so the source is
        // verified before the failure is handled.
        m_guard.Verify(source, NowMs());
        Failed(t);
    }

    // A query that timed out or was answered with an error.
    void Failed(const Transaction& t) {
        // Only contacts queried under a known id are penalised in the table, so routers are not.
        if (t.m_bKnownId) m_table.Fail(t.m_destId, t.m_endpoint, false);
        if (t.m_nPurpose != Purpose::kLookup) return;
        if (DhtLookup* lookup = FindLookup(t.m_nLookup)) {
            if (DhtLookup::Candidate* c = lookup->Find(t.m_endpoint)) lookup->Failed(*c);
            Drive(*lookup);
        }
    }

    bool ProcessIncoming(const uint8_t* data, size_t length, const DhtEndpoint& source) {
        // False tells the caller the datagram is not DHT traffic. Anything that looks like DHT
        // traffic returns true, even if it is then dropped.
        if (!IsDhtDatagram(data, length)) return false;
        if (length > kDhtMaxDatagram) {
            m_traffic.m_invalid.Add(length);
            return true;
        }
        // The fast path skips parsing and is IPv4 only. A read-only node falls through to the
        // general path, where HandleQuery drops the query.
        if (length == kPlainPingLength && source.IsIpv4() && IsPlainPing(data) && !m_bReadOnly) {
            HandlePlainPing(data, source);
            return true;
        }
        // A parse failure leaves root null, so "y" reads as missing and the datagram counts as
        // invalid.
        const DhtValue* root = m_tree.Parse(data, length) ? m_tree.Root() : nullptr;
        std::string_view y = m_tree.GetString(root, "y", 1);
        std::string_view tid = m_tree.GetString(root, "t");
        // A transaction id longer than 16 bytes is refused. A missing one passes this check but
        // then makes a query invalid and a reply unmatched.
        if (!y.data() || (tid.data() && tid.size() > 16)) {
            m_traffic.m_invalid.Add(length);
            return true;
        }
        switch (y[0]) {
            case 'q': HandleQuery(root, tid, source, length); break;
            case 'r': HandleReply(root, tid, source, length); break;
            case 'e': HandleError(tid, source, length); break;
            default: m_traffic.m_invalid.Add(length); break;
        }
        // The reply or error may have finished a lookup.
        SweepLookups();
        return true;
    }

    // ---- Lookups ----

    DhtLookup* FindLookup(uint32_t serial) {
        for (auto& l : m_vecLookups)
            if (l->Serial() == serial) return l.get();
        return nullptr;
    }

    DhtLookup* StartLookup(DhtLookup::Kind kind, const DhtId& target, uint32_t flags, bool bootstrap) {
        if (m_vecLookups.size() >= kMaxLookups) return nullptr;
        // The fifth constructor argument is 2 for get-peers-only announcements and 4 otherwise.
        size_t inFlight = (flags & kAnnounceGetPeersOnly) ? 2 : 4;
        auto lookup = std::make_unique<DhtLookup>(m_nNextSerial++, kind, target, m_myId, inFlight, NowMs());
        lookup->m_nFlags = flags;
        lookup->m_bBootstrap = bootstrap;
        std::vector<const DhtContact*> seeds = m_table.Closest(target, DhtLookup::kSeedCandidates, false);
        for (const DhtContact* c : seeds) lookup->Add(c->m_id, c->m_endpoint);
        // A young or thin table is filled up with the routers, each under a
        // random id (their real ids are not known).
        if (bootstrap || seeds.size() < DhtLookup::kK || m_nBootstrapCountdown >= 2)
            for (const DhtEndpoint& e : m_vecBootstrapNodes) lookup->Add(RandomId(), e);
        m_vecLookups.push_back(std::move(lookup));
        DhtLookup* started = m_vecLookups.back().get();
        // The lookup is driven at once. Callers sweep afterwards, since a lookup with no
        // candidates is done immediately.
        Drive(*started);
        return started;
    }

    void Drive(DhtLookup& lookup) {
        while (DhtLookup::Candidate* c = lookup.Next()) {
            DhtWriter args(kDhtMaxDatagram);
            args.Raw("d2:id").String(m_myId.ToString());
            bool peers = lookup.GetKind() == DhtLookup::Kind::kGetPeers;
            args.Raw(peers ? "9:info_hash" : "6:target").String(lookup.Target().ToString()).Raw("e");
            DhtId id = c->m_id;
            DhtEndpoint to = c->m_endpoint;
            // Routers are queried without an id, so their failures never reach the table.
            bool known = !IsBootstrapNode(to);
            // A query that cannot be sent counts as a failed candidate.
            if (!SendQuery(to, known ? &id : nullptr, peers ? "get_peers" : "find_node", args.Data(),
                           Purpose::kLookup, lookup.Serial()))
                lookup.Failed(*c);
        }
    }

    void SweepLookups() {
        // The index is not advanced after an erase, because the next lookup has moved into slot i.
        // The lookup leaves the vector before Finish uses it.
        for (size_t i = 0; i < m_vecLookups.size();) {
            if (!m_vecLookups[i]->Done()) {
                ++i;
                continue;
            }
            std::unique_ptr<DhtLookup> done = std::move(m_vecLookups[i]);
            m_vecLookups.erase(m_vecLookups.begin() + static_cast<std::ptrdiff_t>(i));
            Finish(*done);
        }
    }

    void Finish(const DhtLookup& lookup) {
        if (lookup.m_bBootstrap) {
            m_bBootstrapRunning = false;
            if (m_table.ContactCount() < DhtLookup::kK) {
                // The retry delay doubles from 15 ticks on each failed bootstrap. Example: the
                // third failure in a row waits 15 << 2 = 60 ticks, and after 14 failures the delay
                // becomes 86400.
                m_nBootstrapCountdown = m_nBootstrapRetries > 13 ? 86400 : 15 << m_nBootstrapRetries;
                ++m_nBootstrapRetries;
            } else {
                m_nBootstrapRetries = 0;
                // -2 marks a filled table. It enables saving and stops StartLookup from adding the
                // routers because of the countdown.
                m_nBootstrapCountdown = -2;
            }
        }
        if (lookup.GetKind() != DhtLookup::Kind::kGetPeers) return;
        // These flags skip the announce step.
        if (lookup.m_nFlags & (kAnnounceGetPeersOnly | kAnnounceNoAnnounce)) return;
        int32_t port = m_hooks.m_fnListenPort ? m_hooks.m_fnListenPort() : -1;
        // Without a usable listen port nothing is announced.
        if (port <= 0 || port > 65535) return;
        // Each announce echoes back the token that the candidate returned in its get_peers reply.
        for (const DhtLookup::Candidate* c : lookup.AnnounceTargets()) {
            DhtWriter args(kDhtMaxDatagram);
            args.Raw("d2:id").String(m_myId.ToString()).Raw("9:info_hash").String(lookup.Target().ToString());
            if (!lookup.m_strName.empty()) args.Raw("4:name").String(lookup.m_strName);
            args.Raw("4:port").Integer(port);
            if (lookup.m_nFlags & kAnnounceSeed) args.Raw("4:seedi1e");
            args.Raw("5:token").String(c->m_strToken).Raw("e");
            // Announce transactions carry lookup serial 0, so their replies only refresh the
            // table.
            SendQuery(c->m_endpoint, &c->m_id, "announce_peer", args.Data(), Purpose::kAnnounce, 0);
        }
    }

    void StartBootstrap() {
        // Only one bootstrap lookup runs at a time.
        if (m_bBootstrapRunning) return;
        DhtId target = m_myId;
        // Flipping the top bit of the first word targets the ids farthest from ours, so the walk
        // crosses the whole space.
        target.m_words[0] ^= 0x80000000u;  // the far half of the space
        ++m_nBootstrapAttempts;
        m_tLastBootstrap = NowSeconds();
        // If StartLookup refuses because 64 lookups are running, the countdown is still left at 0.
        // A new bootstrap then comes only from CheckDepth or Enable.
        m_bBootstrapRunning = StartLookup(DhtLookup::Kind::kFindNode, target, 0, true) != nullptr;
        m_nBootstrapCountdown = 0;
        // A bootstrap with no candidates ends here at once, and Finish schedules the retry.
        SweepLookups();
    }

    // ---- Maintenance ----

    void ExpireTransactions() {
        // Expired and slow transactions are collected first and handled after the scan. Failed and
        // Drive send queries, which push onto m_vecTransactions and would invalidate the reference
        // and indices mid-loop.
        int64_t now = NowMs();
        std::vector<Transaction> expired;
        std::vector<std::pair<uint32_t, DhtEndpoint>> slow;
        for (size_t i = 0; i < m_vecTransactions.size();) {
            Transaction& t = m_vecTransactions[i];
            int64_t age = now - t.m_nSentMs;
            if (age > kTransactionTimeoutMs) {
                expired.push_back(t);
                m_vecTransactions.erase(m_vecTransactions.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            if (age > kTransactionSlowMs && !t.m_bSlow) {
                t.m_bSlow = true;
                if (t.m_nPurpose == Purpose::kLookup) slow.emplace_back(t.m_nLookup, t.m_endpoint);
            }
            ++i;
        }
        for (const auto& [serial, endpoint] : slow) {
            if (DhtLookup* lookup = FindLookup(serial)) {
                if (DhtLookup::Candidate* c = lookup->Find(endpoint)) lookup->Slow(*c);
                Drive(*lookup);
            }
        }
        for (const Transaction& t : expired) Failed(t);
    }

    void PingContacts() {
        // The countdown must drop below zero before a batch is sent, and then restarts at
        // m_nPingBatch * m_nPingInterval.
        if (--m_nPingCountdown >= 0) return;
        m_nPingCountdown = m_nPingBatch * m_nPingInterval;
        for (int32_t i = 0; i < m_nPingBatch; ++i) {
            // A null result means no contact is due for a ping, which ends the batch early.
            DhtContact* c = m_table.NextToPing(Random32());
            if (!c) return;
            c->m_bPinged = true;
            c->m_nPingedMs = NowMs();
            DhtId id = c->m_id;
            SendPing(c->m_endpoint, &id);
        }
    }

    void CheckDepth() {
        // Example: with a target of 12 and a current depth of 16, since 15 < 16 a bootstrap starts
        // once more than 60 × 2^attempts seconds have passed, which is 480 s after 3 attempts.
        // Fewer than 10 contacts triggers one after 120 × 2^attempts seconds. The exponent stops
        // at 20.
        int32_t depth = m_table.SmallestSpan();
        m_nTargetDepth = std::min(m_nTargetDepth, depth);
        int64_t backoff = int64_t{1} << std::min(m_nBootstrapAttempts, 20);
        int64_t since = NowSeconds() - m_tLastBootstrap;
        if ((m_nTargetDepth + 3 < depth && since > 60 * backoff) ||
            (m_table.ContactCount() < 10 && since > 120 * backoff))
            StartBootstrap();
    }

    void Tick() {
        // Example: with a quota of 2048, a balance of -500 refills to 1548. It is always kept
        // between -2048 and 6144.
        if (m_nQuota > 0) m_nBalance = std::clamp(m_nBalance + m_nQuota, -m_nQuota, 3 * m_nQuota);
        // Expiry runs even while the node is disabled, so pending queries still fail and their
        // lookups end.
        ExpireTransactions();
        if (!m_bEnabled) {
            SweepLookups();
            return;
        }
        ++m_nTicks;
        if (m_nTicks % kTicksPerRotation == 0) {
            m_responder.RotateSecrets();
            m_responder.Expire(NowSeconds());
        }
        if (m_nBootstrapCountdown > 0 && --m_nBootstrapCountdown == 0) StartBootstrap();
        PingContacts();
        // Only a table filled by a successful bootstrap is saved.
        if (m_nTicks % kTicksPerSave == 0 && m_nBootstrapCountdown == -2) SaveTable();
        if (m_nTicks % kTicksPerDepthCheck == 0) CheckDepth();
        SweepLookups();
    }

    // ---- Snapshot ----

    void SaveTable() {
        // Only good IPv4 contacts from the main lists are written, each as a 26-byte id and
        // endpoint. table_depth is 160 minus the smallest span, which LoadTable inverts: a span of
        // 140 is saved as 20 and loaded back as 140.
        std::string nodes;
        for (const DhtBucket& b : m_table.Buckets())
            for (const DhtContact& c : b.m_vecMain)
                if (c.m_endpoint.IsIpv4() && c.Good()) nodes += c.m_id.ToString() + DhtCompactEndpoint(c.m_endpoint);
        DhtWriter w(kMaxSnapshot);
        w.Raw("d3:age").Integer(NowSeconds()).Raw("2:id").String(m_myId.ToString()).Raw("5:nodes").String(nodes);
        w.Raw("11:table_depth").Integer(160 - m_table.SmallestSpan()).Raw("e");
        // Nothing is handed to the hook if the snapshot overflowed its 256 KiB writer.
        if (!w.Failed() && m_hooks.m_fnSaveTable) m_hooks.m_fnSaveTable(w.Take());
    }

    void LoadTable(std::string_view snapshot) {
        DhtValueTree tree;
        if (snapshot.empty() || snapshot.size() > kMaxSnapshot ||
            !tree.Parse(reinterpret_cast<const uint8_t*>(snapshot.data()), snapshot.size()))
            return;
        const DhtValue* root = tree.Root();
        if (root->m_nType != DhtValue::kDictionary) return;
        if (const DhtValue* depth = tree.Get(root, "table_depth"); depth && depth->m_nType == DhtValue::kInteger)
            m_nTargetDepth = static_cast<int32_t>(std::clamp<int64_t>(160 - depth->m_nInteger, 0, 160));
        std::string_view id = tree.GetString(root, "id", 20);
        // The saved id replaces the random one before any contact is added, so contacts are
        // bucketed against it.
        if (id.data()) {
            m_myId = DhtId::FromString(id);
            m_table.SetOwnId(m_myId);
        }
        int64_t age = tree.GetInteger(root, "age", 0);
        std::string_view nodes = tree.GetString(root, "nodes");
        // A missing age reads as 0. The nodes string must hold whole 26-byte entries, and at least
        // one.
        if (NowSeconds() - age >= kSnapshotMaxAge || !nodes.data() || nodes.size() < 26 || nodes.size() % 26) return;
        for (size_t at = 0; at < nodes.size() && at / 26 < kMaxSnapshotNodes; at += 26) {
            const uint8_t* entry = reinterpret_cast<const uint8_t*>(nodes.data()) + at;
            // Not measured yet: pinged soon, and gone after two failures.
            NoteContact(DhtId::FromBytes(entry), DhtEndpointFromCompact(entry + 20, 6), DhtContact::kRttUnknown, {},
                        false);
        }
    }

    // ---- Dumps ----

    void DumpTable();
    void DumpTrackedTorrents();
    size_t MemoryUse() const;
};

namespace {

// A bar of one '#' per item, at most 8.
std::string Gauge(size_t n) { return std::string(std::min<size_t>(n, 8), '#'); }

}  // namespace

void DhtEngine::Impl::DumpTable() {
    char line[512];
    const std::vector<DhtBucket>& buckets = m_table.Buckets();
    const auto& w = m_myId.m_words;
    std::snprintf(line, sizeof line, "Num buckets: %d. My DHT ID: %.8X%.8X%.8X%.8X%.8X",
                  static_cast<int>(buckets.size()), w[0], w[1], w[2], w[3], w[4]);
    Debug(line);
    // The bucket that covers our own id is marked in the dump.
    size_t home = m_table.BucketIndex(m_myId);
    for (size_t i = 0; i < buckets.size(); ++i) {
        const DhtBucket& b = buckets[i];
        size_t unpinged = static_cast<size_t>(
            std::count_if(b.m_vecMain.begin(), b.m_vecMain.end(), [](const DhtContact& c) { return !c.m_bPinged; }));
        std::snprintf(line, sizeof line,
                      "Bucket %2d: %.8X nodes: [%-8s] replacements: [%-8s], span: %d, unpinged: [%-8s]%s",
                      static_cast<int>(i), b.m_start.m_words[0], Gauge(b.m_vecMain.size()).c_str(),
                      Gauge(b.m_vecReplacements.size()).c_str(), b.m_nSpan, Gauge(unpinged).c_str(),
                      i == home ? " <-- _my_id" : "");
        Debug(line);
    }
    std::snprintf(line, sizeof line, "Total peers: %d (in replacement cache %d)",
                  static_cast<int>(m_table.ContactCount()), static_cast<int>(m_table.ReplacementCount()));
    Debug(line);
    std::snprintf(line, sizeof line, "Deepest bucket: %d [target: %d]", m_table.SmallestSpan(), m_nTargetDepth);
    Debug(line);
    const DhtTraffic& t = m_traffic;
    // Counts and byte totals are printed as unsigned, so large totals are cut to that width.
    std::snprintf(line, sizeof line,
                  "Received: %u requests (%u B), %u replies (%u B), %u no quota (%u B), %u invalid (%u B)",
                  t.m_receivedQueries.m_nCount, static_cast<unsigned>(t.m_receivedQueries.m_nBytes),
                  t.m_receivedReplies.m_nCount, static_cast<unsigned>(t.m_receivedReplies.m_nBytes),
                  t.m_noQuota.m_nCount, static_cast<unsigned>(t.m_noQuota.m_nBytes), t.m_invalid.m_nCount,
                  static_cast<unsigned>(t.m_invalid.m_nBytes));
    Debug(line);
    std::snprintf(line, sizeof line, "Sent: %u requests (%u), %u replies (%u)", t.m_sentQueries.m_nCount,
                  static_cast<unsigned>(t.m_sentQueries.m_nBytes), t.m_sentReplies.m_nCount,
                  static_cast<unsigned>(t.m_sentReplies.m_nBytes));
    Debug(line);
    std::snprintf(line, sizeof line,
                  "Refused: %u no id, %u bad port, %u no info-hash, %u no token, %u bad token, %u not IPv4, "
                  "%u over source budget",
                  t.m_missingId.m_nCount, t.m_badPort.m_nCount, t.m_missingInfoHash.m_nCount,
                  t.m_missingToken.m_nCount, t.m_badToken.m_nCount, t.m_notIpv4.m_nCount, t.m_overBudget.m_nCount);
    Debug(line);
}

void DhtEngine::Impl::DumpTrackedTorrents() {
    Debug("List of tracked torrents:");
    int index = 0;
    for (const auto& [hash, torrent] : m_responder.Peers().Torrents()) {
        char line[512];
        std::snprintf(line, sizeof line, "%d: %s/%s: %d peers", index++, hash.ToHex().c_str(),
                      torrent.m_strName.c_str(), static_cast<int>(torrent.m_vecPeers.size()));
        Debug(line);
    }
    Debug("Total peers: " + std::to_string(m_responder.Peers().PeerCount()));
    Debug("Total torrents: " + std::to_string(m_responder.Peers().Torrents().size()));
}

// An estimate built from container capacities times element sizes, plus what each member reports
// for itself.
size_t DhtEngine::Impl::MemoryUse() const {
    size_t bytes = sizeof(*this) + m_table.MemoryUse() + m_responder.MemoryUse() + m_guard.MemoryUse() +
                   m_tree.Capacity() * sizeof(DhtValue) + m_vecTransactions.capacity() * sizeof(Transaction) +
                   m_vecBootstrapNodes.capacity() * sizeof(DhtEndpoint) +
                   m_vecLookups.capacity() * sizeof(std::unique_ptr<DhtLookup>);
    for (const auto& l : m_vecLookups) bytes += l->MemoryUse();
    return bytes;
}

// ---- The public face ----

DhtEngine::DhtEngine(Hooks hooks, std::string_view snapshot) : m_p(std::make_unique<Impl>(std::move(hooks))) {
    // The snapshot is loaded first. The last-bootstrap time is then set to now, so CheckDepth's
    // back-off is measured from construction.
    m_p->LoadTable(snapshot);
    m_p->m_tLastBootstrap = m_p->NowSeconds();
}

DhtEngine::~DhtEngine() = default;

// A cheap prefilter for a bencoded dictionary: at least 11 bytes, starting with 'd', ending with
// 'e', and with ':' at index 2 as when the first key has a one-digit length.
bool DhtEngine::IsDhtDatagram(const uint8_t* data, size_t length) {
    return data && length >= 11 && data[0] == 'd' && data[length - 1] == 'e' && data[2] == ':';
}

bool DhtEngine::ProcessIncoming(const uint8_t* data, size_t length, const DhtEndpoint& source) {
    return m_p->ProcessIncoming(data, length, source);
}

void DhtEngine::Tick() { m_p->Tick(); }

void DhtEngine::AddBootstrapNode(const DhtEndpoint& endpoint) {
    // Unusable and duplicate endpoints are ignored. The router is pinged without an id.
    if (!DhtIsUsableEndpoint(endpoint) || m_p->IsBootstrapNode(endpoint)) return;
    if (m_p->m_vecBootstrapNodes.size() >= kMaxBootstrapNodes) return;
    m_p->m_vecBootstrapNodes.push_back(endpoint);
    m_p->SendPing(endpoint, nullptr);
}

void DhtEngine::AddNode(const DhtEndpoint& endpoint) {
    // The node is only pinged. Its reply makes it a contact through HandleReply.
    if (DhtIsUsableEndpoint(endpoint)) m_p->SendPing(endpoint, nullptr);
}

void DhtEngine::AnnounceInfoHash(const std::string& infoHash, uint32_t flags, std::string_view name) {
    // The info-hash must be 20 raw bytes.
    if (infoHash.size() != 20) return;
    DhtId target = DhtId::FromString(infoHash);
    // Only one non-bootstrap get_peers lookup runs per hash. A repeat call while it runs does
    // nothing.
    for (const auto& l : m_p->m_vecLookups)
        if (l->GetKind() == DhtLookup::Kind::kGetPeers && l->Target() == target && !l->m_bBootstrap) return;
    DhtLookup* started = m_p->StartLookup(DhtLookup::Kind::kGetPeers, target, flags, false);
    // The name is cut to kMaxName bytes.
    if (started) started->m_strName.assign(name.substr(0, DhtPeerStore::kMaxName));
    // The lookup may already be done if it had no candidates.
    m_p->SweepLookups();
}

void DhtEngine::SetId(const DhtId& id) {
    m_p->m_myId = id;
    m_p->m_table.SetOwnId(id);
}

const DhtId& DhtEngine::Id() const { return m_p->m_myId; }

void DhtEngine::Enable(bool enabled, int32_t quota) {
    m_p->m_bEnabled = enabled;
    // A positive quota under 1024 is raised to 1024, so 500 becomes 1024, while 0 or less means
    // unlimited. Resetting the countdown to 1 makes the next Tick bootstrap.
    m_p->m_nQuota = quota <= 0 ? 0 : std::max(quota, 1024);
    m_p->m_nBootstrapCountdown = 1;
}

void DhtEngine::SetReadOnly(bool readOnly) { m_p->m_bReadOnly = readOnly; }
void DhtEngine::SaveTable() { m_p->SaveTable(); }
int32_t DhtEngine::GetNodeCount() const { return static_cast<int32_t>(m_p->m_table.ContactCount()); }
size_t DhtEngine::MemoryUse() const { return m_p->MemoryUse(); }
void DhtEngine::DumpTable() { m_p->DumpTable(); }
void DhtEngine::DumpTrackedTorrents() { m_p->DumpTrackedTorrents(); }

}  // namespace quarvel
