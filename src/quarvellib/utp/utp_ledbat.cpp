#include "utp/utp_ledbat.h"

#include <algorithm>

#include "utp/utp_packet.h"

namespace quarvel {

namespace {

// The peer's clock is unrelated to ours: delays compare on a 32-bit circle.
bool DelayBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

UtpLedbat::UtpLedbat(uint32_t packetSize, uint32_t window)
    : m_dWindow(std::clamp(window, packetSize, kMaxWindow)), m_nPacketSize(packetSize) {}

void UtpLedbat::SetPacketSize(uint32_t packetSize) {
    m_nPacketSize = packetSize;
    m_dWindow = std::clamp(m_dWindow, double(m_nPacketSize), double(std::max(m_nMaxWindow, m_nPacketSize)));
}

void UtpLedbat::SetMaxWindow(uint32_t bytes) {
    m_nMaxWindow = std::clamp(bytes, m_nPacketSize, kMaxWindow);
    m_dWindow = std::min(m_dWindow, double(m_nMaxWindow));
}

void UtpLedbat::OnDelaySample(uint32_t peerDelayUs, int64_t nowUs) {
    if (!m_bHaveDelay) {
        m_bHaveDelay = true;
        m_nBaseDelay = m_nMinuteMin = peerDelayUs;
        m_nLastRolloverUs = nowUs;
    }
    if (DelayBefore(peerDelayUs, m_nMinuteMin)) m_nMinuteMin = peerDelayUs;
    if (DelayBefore(peerDelayUs, m_nBaseDelay)) m_nBaseDelay = peerDelayUs;
    if (nowUs - m_nLastRolloverUs > kBaseRolloverUs) {
        // Forget minima older than two minutes, so a route that got longer
        // (or a peer clock that drifts) does not read as a queue for ever.
        m_arrHistory[m_nHistory % 2] = m_nMinuteMin;
        ++m_nHistory;
        m_nLastRolloverUs = nowUs;
        m_nMinuteMin = peerDelayUs;
        m_nBaseDelay = peerDelayUs;
        for (int i = 0; i < std::min(m_nHistory, 2); ++i)
            if (DelayBefore(m_arrHistory[i], m_nBaseDelay)) m_nBaseDelay = m_arrHistory[i];
    }
    uint32_t queuing = peerDelayUs - m_nBaseDelay;
    if (queuing > kMaxQueuingDelayUs) return;
    m_arrRecent[m_nRecentNext] = peerDelayUs;
    m_nRecentNext = (m_nRecentNext + 1) % 4;
    m_nRecent = std::min(m_nRecent + 1, 4);
}

int64_t UtpLedbat::QueuingDelayUs() const {
    if (m_nRecent == 0) return -1;
    int64_t smallest = kMaxQueuingDelayUs;
    for (int i = 0; i < m_nRecent; ++i) {
        // A sample taken before the base fell reads as 0, not as a wrap.
        int32_t d = static_cast<int32_t>(m_arrRecent[i] - m_nBaseDelay);
        smallest = std::min<int64_t>(smallest, std::max(d, 0));
    }
    return smallest;
}

void UtpLedbat::OnAck(uint32_t bytesAcked, uint32_t flightBefore) {
    if (bytesAcked == 0) return;
    int64_t delay = QueuingDelayUs();
    double delayFactor = delay < 0 ? 1.0 : double(kTargetUs - delay) / double(kTargetUs);
    double windowFactor = double(bytesAcked) / std::max(m_dWindow, double(bytesAcked));
    double change = kGainBytes * delayFactor * windowFactor;
    if (change > 0) {
        // No growth while recovering from a loss either: the halved window
        // is what the path is known to hold until everything sent before
        // the cut has been acknowledged.
        if (m_bRecovery || double(flightBefore) + m_nPacketSize < m_dWindow) return;
        change = std::min(change, double(bytesAcked));
    } else {
        // Never faster than a loss would: half of what was acknowledged, so
        // at most half the window per round trip.
        change = std::max(change, -double(bytesAcked) / 2);
    }
    m_dWindow = std::clamp(m_dWindow + change, double(m_nPacketSize), double(m_nMaxWindow));
}

bool UtpLedbat::OnLoss(uint16_t seq, uint16_t nextSeq) {
    if (m_bRecovery && UtpSeqBefore(seq, m_nRecoverySeq)) return false;
    m_dWindow = std::max(m_dWindow / 2, double(m_nPacketSize));
    m_bRecovery = true;
    m_nRecoverySeq = nextSeq;
    ++m_nCuts;
    return true;
}

void UtpLedbat::OnCumulativeAck(uint16_t ack) {
    if (m_bRecovery && !UtpSeqBefore(ack, static_cast<uint16_t>(m_nRecoverySeq - 1))) m_bRecovery = false;
}

}  // namespace quarvel
