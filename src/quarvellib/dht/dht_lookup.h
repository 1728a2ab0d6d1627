#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dht/dht_types.h"

namespace quarvel {

// One iterative lookup: the candidates closest to a target, queried a few
// at a time until the K closest have answered or failed.
class DhtLookup {
public:
    static constexpr size_t kMaxCandidates = 64;
    static constexpr size_t kSeedCandidates = 32;
    static constexpr size_t kK = 8;
    static constexpr size_t kMaxToken = 64;  // longer tokens are not kept

    enum class Kind : uint8_t { kFindNode, kGetPeers };
    enum class State : uint8_t { kNew = 0, kQueried = 1, kReplied = 2, kFailed = 3, kIgnored = 4 };

    struct Candidate {
        DhtId m_id;
        DhtEndpoint m_endpoint;
        State m_nState = State::kNew;
        bool m_bSlow = false;  // its in-flight slot was given back early
        std::string m_strToken;
    };

    DhtLookup(uint32_t serial, Kind kind, const DhtId& target, const DhtId& own, size_t maxInFlight,
              int64_t startMs);

    // Keeps the kMaxCandidates closest; ignores the own id and candidates
    // already listed by id or endpoint.
    void Add(const DhtId& id, const DhtEndpoint& endpoint);
    // The next candidate to query (marked queried), or null.
    Candidate* Next();
    Candidate* Find(const DhtEndpoint& endpoint);
    void Replied(Candidate& c, std::string_view token);
    void Failed(Candidate& c);
    // The query is slow: its slot is given to one more query.
    void Slow(Candidate& c);
    bool Done() const;
    // Up to K closest candidates that answered with a token.
    std::vector<const Candidate*> AnnounceTargets() const;

    uint32_t Serial() const { return m_nSerial; }
    Kind GetKind() const { return m_nKind; }
    const DhtId& Target() const { return m_target; }
    int64_t StartMs() const { return m_nStartMs; }
    size_t InFlight() const { return m_nInFlight; }
    const std::vector<Candidate>& Candidates() const { return m_vecCandidates; }
    size_t MemoryUse() const;

    // Set by the engine for what follows the lookup.
    uint32_t m_nFlags = 0;
    bool m_bBootstrap = false;
    std::string m_strName;

private:
    void Settle(Candidate& c);

    uint32_t m_nSerial;
    Kind m_nKind;
    DhtId m_target;
    DhtId m_own;
    size_t m_nMaxInFlight;
    int64_t m_nStartMs;
    size_t m_nInFlight = 0;
    std::vector<Candidate> m_vecCandidates;
};

}  // namespace quarvel
