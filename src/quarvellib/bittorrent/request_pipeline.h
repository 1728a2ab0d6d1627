#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/piece_layout.h"

namespace quarvel {

// A connection's outstanding requests and the depth it aims for: one
// request per 4 KiB/s of the best recent download rate, 4 to 256.
//
// Requests time out: a peer that answers none of its outstanding requests
// for max(kTimeoutFloorMs, kTimeoutFactor x the time its queue takes at its
// best recent rate, at most kTimeoutCapMs) gives them back, so that others fetch those blocks, and
// is snubbed (asked for nothing) for kSnubMs, twice as long for each further
// time-out in a row up to kMaxSnubMs. Any answer ends the streak.
class RequestPipeline {
public:
    static constexpr int64_t kMinDepth = 4;
    static constexpr int64_t kMaxDepth = 256;
    static constexpr int64_t kRatePerRequest = 4096;  // bytes per second of download rate
    static constexpr size_t kSamples = 20;
    static constexpr int64_t kTimeoutFloorMs = 20000;
    static constexpr int64_t kTimeoutFactor = 4;
    static constexpr int64_t kTimeoutCapMs = 300000;
    static constexpr int64_t kSnubMs = 30000;
    static constexpr int64_t kMaxSnubMs = 480000;

    int64_t Target() const;
    // A download-rate sample (bytes per second); the last 20 are kept.
    void AddSample(int64_t rate);
    int64_t SampleSum() const { return m_nSampleSum; }
    // The highest of the samples kept; 0 without any.
    int64_t PeakSample() const;
    // The mean of the samples kept (integer division); 0 with none.
    int64_t SampleMean() const {
        return m_deqSamples.empty() ? 0 : m_nSampleSum / static_cast<int64_t>(m_deqSamples.size());
    }

    const std::vector<ByteRange>& Pending() const { return m_vecPending; }
    size_t Size() const { return m_vecPending.size(); }
    bool IsPending(const ByteRange& range) const;
    void Add(const ByteRange& range);
    // An answer (the block, or a reject): true when the range was pending,
    // or cancelled and not yet answered (a peer may have sent the block
    // before it saw the cancel; it is still what we asked for).
    bool Remove(const ByteRange& range);
    // Takes the range out of the pending ones; the caller sends the cancel.
    // True when it was pending. The most recent kMaxDepth cancels are kept
    // for answers already on their way.
    bool Cancel(const ByteRange& range);
    void ClearRequests() {
        m_vecPending.clear();
        m_deqCancelled.clear();
    }
    void Reset();

    // How long the peer may go without answering while requests are
    // outstanding (milliseconds).
    int64_t TimeoutMs() const;
    // Requests are outstanding and none was answered within TimeoutMs
    // (`now` is TickCount()).
    bool TimedOut(int64_t now) const;
    // Takes every outstanding request back (the caller cancels them) and
    // snubs the peer.
    std::vector<ByteRange> TakeBack(int64_t now);
    bool Snubbed(int64_t now) const { return now < m_nSnubbedUntil; }

private:
    std::vector<ByteRange> m_vecPending;
    std::deque<ByteRange> m_deqCancelled;
    std::deque<int64_t> m_deqSamples;
    int64_t m_nSampleSum = 0;
    int64_t m_nWaitingSince = 0;   // tick of the last answer, or of the first request after none
    int64_t m_nSnubbedUntil = 0;   // tick
    int32_t m_nTimeouts = 0;       // in a row
};

}  // namespace quarvel
