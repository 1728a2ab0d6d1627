#include "bittorrent/request_pipeline.h"

#include <algorithm>

namespace quarvel {

int64_t RequestPipeline::Target() const {
    int64_t best = 0;
    for (int64_t sample : m_deqSamples) best = std::max(best, sample);
    return std::clamp(best / 4096, kMinDepth, kMaxDepth);
}

int64_t RequestPipeline::PeakSample() const {
    int64_t best = 0;
    for (int64_t sample : m_deqSamples) best = std::max(best, sample);
    return best;
}

void RequestPipeline::AddSample(int64_t rate) {
    m_deqSamples.push_back(rate);
    m_nSampleSum += rate;
    if (m_deqSamples.size() > kSamples) {
        m_nSampleSum -= m_deqSamples.front();
        m_deqSamples.pop_front();
    }
}

bool RequestPipeline::IsPending(const ByteRange& range) const {
    return std::find(m_vecPending.begin(), m_vecPending.end(), range) != m_vecPending.end();
}

bool RequestPipeline::Remove(const ByteRange& range) {
    auto it = std::find(m_vecPending.begin(), m_vecPending.end(), range);
    if (it == m_vecPending.end()) return false;
    m_vecPending.erase(it);
    return true;
}

void RequestPipeline::Reset() {
    m_vecPending.clear();
    m_deqSamples.clear();
    m_nSampleSum = 0;
}

}  // namespace quarvel
