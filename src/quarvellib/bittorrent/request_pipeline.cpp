/*
 * Keeps one connection's outstanding requests, its recently cancelled ones and a window of rate
 * samples, and derives the request depth, time-out and snub period from them. Add starts the wait
 * clock when the queue was empty. Remove restarts the clock on any answer and ends a time-out
 * streak. TakeBack empties the queue and doubles the snub for each time-out in a row.
 */
#include "bittorrent/request_pipeline.h"

#include <algorithm>

#include "core/clock.h"

namespace quarvel {

int64_t RequestPipeline::Target() const {
    int64_t best = 0;
    for (int64_t sample : m_deqSamples) best = std::max(best, sample);
    // Example: a peak of 100000 bytes/s gives 100000 / 4096 = 24 requests; 8000 bytes/s gives 1,
    // which is raised to 4.
    return std::clamp(best / kRatePerRequest, kMinDepth, kMaxDepth);
}

int64_t RequestPipeline::PeakSample() const {
    int64_t best = 0;
    for (int64_t sample : m_deqSamples) best = std::max(best, sample);
    return best;
}

void RequestPipeline::AddSample(int64_t rate) {
    m_deqSamples.push_back(rate);
    m_nSampleSum += rate;
    // Only the latest kSamples stay, and the oldest sample also leaves the running sum, so
    // SampleSum always matches the deque.
    if (m_deqSamples.size() > kSamples) {
        m_nSampleSum -= m_deqSamples.front();
        m_deqSamples.pop_front();
    }
}

bool RequestPipeline::IsPending(const ByteRange& range) const {
    return std::find(m_vecPending.begin(), m_vecPending.end(), range) != m_vecPending.end();
}

void RequestPipeline::Add(const ByteRange& range) {
    if (m_vecPending.empty()) m_nWaitingSince = TickCount();
    m_vecPending.push_back(range);
}

bool RequestPipeline::Remove(const ByteRange& range) {
    auto it = std::find(m_vecPending.begin(), m_vecPending.end(), range);
    if (it != m_vecPending.end()) {
        m_vecPending.erase(it);
    } else {
        auto cancelled = std::find(m_deqCancelled.begin(), m_deqCancelled.end(), range);
        if (cancelled == m_deqCancelled.end()) return false;
        m_deqCancelled.erase(cancelled);
    }
    // Any answer counts as progress for the time-out, including a late one to a cancel.
    m_nWaitingSince = TickCount();
    m_nTimeouts = 0;
    return true;
}

bool RequestPipeline::Cancel(const ByteRange& range) {
    auto it = std::find(m_vecPending.begin(), m_vecPending.end(), range);
    if (it == m_vecPending.end()) return false;
    m_vecPending.erase(it);
    m_deqCancelled.push_back(range);
    // Only the oldest cancel is forgotten, so an answer to a recent cancel is still recognised by
    // Remove.
    if (m_deqCancelled.size() > static_cast<size_t>(kMaxDepth)) m_deqCancelled.pop_front();
    return true;
}

void RequestPipeline::Reset() {
    m_vecPending.clear();
    m_deqCancelled.clear();
    m_deqSamples.clear();
    m_nSampleSum = 0;
    m_nSnubbedUntil = 0;
    m_nTimeouts = 0;
}

int64_t RequestPipeline::TimeoutMs() const {
    int64_t rate = PeakSample();
    if (rate <= 0) return kTimeoutFloorMs;
    int64_t queued = 0;
    for (const ByteRange& range : m_vecPending) queued += range.m_nLength;
    // The depth follows the rate, so a queue drains in seconds; the cap
    // only matters for a peer whose rate fell off a cliff.
    int64_t drain = std::min<int64_t>(queued * 1000 / rate, kTimeoutCapMs);
    // Example: 512 KiB queued at 65536 bytes/s drains in 524288 * 1000 / 65536 = 8000 ms; four
    // times that is 32000 ms, which lies inside the floor and the cap.
    return std::clamp(kTimeoutFactor * drain, kTimeoutFloorMs, kTimeoutCapMs);
}

bool RequestPipeline::TimedOut(int64_t now) const {
    return !m_vecPending.empty() && now - m_nWaitingSince > TimeoutMs();
}

std::vector<ByteRange> RequestPipeline::TakeBack(int64_t now) {
    std::vector<ByteRange> taken;
    taken.swap(m_vecPending);
    m_deqCancelled.clear();
    // Example: the streak count 0 gives 30000 ms, and 4 gives 30000 << 4 = 480000, which already
    // reaches kMaxSnubMs. The fifth time-out in a row and every later one snub for 480000 ms.
    int64_t snub = kSnubMs << std::min(m_nTimeouts, 8);
    m_nSnubbedUntil = now + std::min(snub, kMaxSnubMs);
    ++m_nTimeouts;
    return taken;
}

}  // namespace quarvel
