#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/piece_layout.h"

namespace quarvel {

// A connection's outstanding requests and the depth it aims for: one
// request per 4 KiB/s of the best recent download rate, 4 to 256.
class RequestPipeline {
public:
    static constexpr int64_t kMinDepth = 4;
    static constexpr int64_t kMaxDepth = 256;
    static constexpr size_t kSamples = 20;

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
    void Add(const ByteRange& range) { m_vecPending.push_back(range); }
    // True when the range was pending.
    bool Remove(const ByteRange& range);
    void ClearRequests() { m_vecPending.clear(); }
    void Reset();

private:
    std::vector<ByteRange> m_vecPending;
    std::deque<int64_t> m_deqSamples;
    int64_t m_nSampleSum = 0;
};

}  // namespace quarvel
