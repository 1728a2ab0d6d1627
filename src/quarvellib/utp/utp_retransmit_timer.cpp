/*
 * Turns RTT samples into a retransmission timeout, and scales it by a back-off multiplier that
 * Backoff raises and ResetBackoff returns to the base chosen by SetProfile.
 */
#include "utp/utp_retransmit_timer.h"

#include <algorithm>
#include <cstdlib>

namespace quarvel {

bool UtpRetransmitTimer::SetProfile(int64_t profile) {
    if (profile != 0 && profile != 1) return false;
    m_dBase = profile == 0 ? 1.5 : 2.0;
    // A new profile also restarts the back-off count at the new base.
    ResetBackoff();
    return true;
}

void UtpRetransmitTimer::OnSample(int64_t rttUs) {
    if (rttUs <= 0) return;
    if (!m_bHaveSample) {
        m_nSrttUs = rttUs;
        m_nRttVarUs = rttUs / 2;
        m_bHaveSample = true;
    } else {
        // rttvar is updated first so it uses the old srtt. With srtt 100000, rttvar 20000 and a
        // sample of 140000, rttvar becomes 25000 and srtt becomes 105000.
        m_nRttVarUs = (3 * m_nRttVarUs + std::llabs(m_nSrttUs - rttUs)) / 4;
        m_nSrttUs = (7 * m_nSrttUs + rttUs) / 8;
    }
    ResetBackoff();
}

void UtpRetransmitTimer::Backoff() {
    // Only every tenth call doubles the multiplier: from 1.5, ten calls give 3.0.
    if (++m_nBackoffs < 10) return;
    m_nBackoffs = 0;
    m_dMultiplier = std::min(m_dMultiplier * 2, 1024.0);
}

void UtpRetransmitTimer::ResetBackoff() {
    m_dMultiplier = m_dBase;
    m_nBackoffs = 0;
}

int64_t UtpRetransmitTimer::TimeoutUs() const {
    if (!m_bHaveSample) return kInitialUs;
    return std::clamp(m_nSrttUs + 4 * m_nRttVarUs, kMinimumUs, kMaximumUs);
}

int64_t UtpRetransmitTimer::EffectiveUs() const {
    return static_cast<int64_t>(static_cast<double>(TimeoutUs()) * m_dMultiplier);
}

}  // namespace quarvel
