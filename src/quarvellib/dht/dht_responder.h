#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "dht/dht_peer_store.h"
#include "dht/dht_traffic.h"
#include "dht/dht_types.h"
#include "dht/dht_value.h"
#include "dht/dht_vote_store.h"

namespace quarvel {

class DhtRoutingTable;

enum class DhtMethod : uint8_t { kPing, kFindNode, kGetPeers, kAnnouncePeer, kVote, kGet, kPut };

// A query as the responder needs it.
struct DhtQuery {
    DhtMethod m_nMethod = DhtMethod::kPing;
    const DhtValueTree* m_pTree = nullptr;
    const DhtValue* m_pArgs = nullptr;
    std::string_view m_transaction;
    DhtEndpoint m_source;
    size_t m_nLength = 0;  // of the query datagram
    // The largest reply allowed (path MTU, or the amplification bound).
    size_t m_nBudget = 0;
};

// Answers other nodes' queries: the tokens, the peer store, the vote store
// and the reply bodies.
class DhtResponder {
public:
    struct Answer {
        std::string m_strReply;     // empty: no reply
        bool m_bTokenValid = false;  // the query presented a token of ours
    };

    DhtResponder(const DhtRoutingTable& table, DhtTraffic& traffic, std::function<uint32_t()> random);

    // The method by exact name; any other name with a 20-byte target is
    // find_node, else with a 20-byte info_hash get_peers. False: invalid.
    static bool Classify(const DhtValueTree& tree, const DhtValue* args, std::string_view name, DhtMethod& method);

    Answer Respond(const DhtQuery& query, const DhtId& own, const std::array<uint8_t, 4>& version, int64_t now);
    // The ping reply; the fast path for plain pings uses it too.
    static std::string PingReply(const DhtEndpoint& requester, std::string_view transaction, const DhtId& own,
                                 const std::array<uint8_t, 4>& version, size_t limit);

    // The current secrets become the previous ones and new ones are drawn:
    // a token stays good for one rotation.
    void RotateSecrets();
    std::string Token(const DhtEndpoint& requester, bool previous = false) const;
    void Expire(int64_t now);

    const DhtPeerStore& Peers() const { return m_peers; }
    const DhtVoteStore& Votes() const { return m_votes; }
    size_t MemoryUse() const { return m_peers.MemoryUse() + m_votes.MemoryUse(); }

private:
    std::string Nodes(const DhtId& target, const DhtEndpoint& requester, size_t count) const;
    std::string FindNode(const DhtQuery& q, const DhtId& own, const std::array<uint8_t, 4>& version);
    std::string GetPeers(const DhtQuery& q, const DhtId& own, const std::array<uint8_t, 4>& version);
    Answer AnnouncePeer(const DhtQuery& q, const DhtId& own, const std::array<uint8_t, 4>& version, int64_t now);
    Answer Vote(const DhtQuery& q, const DhtId& own, const std::array<uint8_t, 4>& version, int64_t now);
    bool CheckToken(const DhtQuery& q, std::string_view token);

    const DhtRoutingTable& m_table;
    DhtTraffic& m_traffic;
    std::function<uint32_t()> m_fnRandom;
    std::array<uint32_t, 2> m_secrets{};
    std::array<uint32_t, 2> m_previousSecrets{};
    DhtPeerStore m_peers;
    DhtVoteStore m_votes;
};

}  // namespace quarvel
