#pragma once
#include <array>
#include <cstdint>

namespace quarvel {

// Delay-based congestion control of one uTP sender (LEDBAT, RFC 6817, in
// the form BEP 29 gives it), in bytes.
//
// The queuing delay is the smallest of the last four one-way delays the
// peer reports (the timestamp difference of its packets) less the base
// delay, the smallest report of the last one to two minutes. Each
// acknowledgement of n new bytes moves the window by
//     gain * (target - queuing delay) / target * n / window,
// so a full window of acknowledgements moves it by up to `gain` per round
// trip and growth is bounded by the bytes acknowledged.
//
// Departure from a purely delay-based window: a lost packet halves the
// window, at most once per round trip, as RFC 6817 and BEP 29 both require.
// Delay alone never sees a link whose queue is short: the sender would push
// into loss for ever, the opposite of what LEDBAT is for.
class UtpLedbat {
public:
    static constexpr int64_t kTargetUs = 100'000;
    static constexpr double kGainBytes = 3000;
    static constexpr uint32_t kMaxWindow = 0x1000000;  // 16 MiB
    // A reported delay this far above the base is a clock jump, not a queue.
    static constexpr int64_t kMaxQueuingDelayUs = 6'000'000;
    static constexpr int64_t kBaseRolloverUs = 60'000'000;

    // The window starts at one packet unless told otherwise.
    explicit UtpLedbat(uint32_t packetSize, uint32_t window = 0);

    // The window never falls below one packet.
    void SetPacketSize(uint32_t packetSize);
    // The window never grows above this (at most kMaxWindow).
    void SetMaxWindow(uint32_t bytes);

    // The peer's timestamp difference of a received packet (not 0), at `nowUs`.
    void OnDelaySample(uint32_t peerDelayUs, int64_t nowUs);
    // `bytesAcked` newly acknowledged (cumulatively or selectively);
    // `flightBefore` the bytes in flight just before. The window grows only
    // when it was the limit (flight within one packet of it): a sender held
    // back by the peer's window or its application has not tested it; and
    // not while recovering from a loss.
    void OnAck(uint32_t bytesAcked, uint32_t flightBefore);
    // The packet `seq` was lost; `nextSeq` is the next sequence number the
    // sender will use. Halves the window unless it was already halved for a
    // loss among the packets sent before that cut. True when it halved.
    bool OnLoss(uint16_t seq, uint16_t nextSeq);
    // Every packet up to `ack` is acknowledged: the round trip of the last
    // cut is over.
    void OnCumulativeAck(uint16_t ack);

    uint32_t Window() const { return static_cast<uint32_t>(m_dWindow); }
    // -1 before the first sample.
    int64_t QueuingDelayUs() const;
    uint32_t Cuts() const { return m_nCuts; }

private:
    double m_dWindow;
    uint32_t m_nPacketSize;
    uint32_t m_nMaxWindow = kMaxWindow;

    bool m_bHaveDelay = false;
    uint32_t m_nBaseDelay = 0;
    uint32_t m_nMinuteMin = 0;
    std::array<uint32_t, 2> m_arrHistory{};
    int m_nHistory = 0;
    int64_t m_nLastRolloverUs = 0;
    std::array<uint32_t, 4> m_arrRecent{};
    int m_nRecent = 0;
    int m_nRecentNext = 0;

    bool m_bRecovery = false;
    uint16_t m_nRecoverySeq = 0;
    uint32_t m_nCuts = 0;
};

}  // namespace quarvel
