#pragma once
#include <cstdint>

namespace quarvel {

// The retransmission timeout of one uTP connection, in microseconds: the
// RTT estimate of RFC 6298 (srtt, rttvar; samples only from packets sent
// once), at least 500 ms as BEP 29 asks and at most 8 s, times a back-off
// multiplier. The multiplier starts at its base (1.5, or 2 with profile 1);
// every back-off counts, and every tenth doubles it (at most 1024). Any sign
// of life from the peer brings it back to the base.
class UtpRetransmitTimer {
public:
    static constexpr int64_t kInitialUs = 1'000'000;
    static constexpr int64_t kMinimumUs = 500'000;
    static constexpr int64_t kMaximumUs = 8'000'000;

    // 0: base multiplier 1.5; 1: 2.0. False for any other value.
    bool SetProfile(int64_t profile);
    void OnSample(int64_t rttUs);
    void Backoff();
    void ResetBackoff();

    // srtt + 4 rttvar within [500 ms, 8 s]; 1 s before the first sample.
    int64_t TimeoutUs() const;
    // TimeoutUs times the multiplier: how long a packet waits before it is sent again.
    int64_t EffectiveUs() const;
    int64_t SmoothedRttUs() const { return m_nSrttUs; }
    double Multiplier() const { return m_dMultiplier; }

private:
    int64_t m_nSrttUs = 0;
    int64_t m_nRttVarUs = 0;
    bool m_bHaveSample = false;
    double m_dBase = 1.5;
    double m_dMultiplier = 1.5;
    int m_nBackoffs = 0;
};

}  // namespace quarvel
