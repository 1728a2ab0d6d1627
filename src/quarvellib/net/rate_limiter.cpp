#include "net/rate_limiter.h"

#include <algorithm>

#include "core/clock.h"

namespace quarvel {

void RateLimiter::SetLimit(int64_t bytesPerSecond) {
    ScopedLock lock(m_lock);
    uint64_t quota = bytesPerSecond <= 0 ? kUnlimited
                                         : std::min<uint64_t>(kUnlimited, bytesPerSecond * kPeriodMs / 1000);
    m_nQuota = m_nAllowance = quota;
}

uint64_t RateLimiter::Quota() {
    ScopedLock lock(m_lock);
    return m_nQuota;
}

bool RateLimiter::IsUnlimited() {
    ScopedLock lock(m_lock);
    return m_nQuota == kUnlimited;
}

void RateLimiter::Refill(int64_t now) {
    if (now - m_nLastRefill >= kPeriodMs) {
        m_nAllowance = m_nQuota;
        m_nLastRefill = now;
    }
}

size_t RateLimiter::Take(size_t wanted, int64_t now) {
    ScopedLock lock(m_lock);
    if (m_nQuota == kUnlimited) return wanted;
    Refill(now);
    uint64_t slice = std::max(m_nQuota / kSlicesPerPeriod, kMinimumSlice);
    size_t taken = static_cast<size_t>(std::min({static_cast<uint64_t>(wanted), m_nAllowance, slice}));
    m_nAllowance -= taken;
    return taken;
}

void RateLimiter::GiveBack(size_t bytes) {
    ScopedLock lock(m_lock);
    if (m_nQuota == kUnlimited) return;
    m_nAllowance = std::min<uint64_t>(m_nQuota, m_nAllowance + bytes);
}

int64_t RateLimiter::UntilRefill(int64_t now) {
    ScopedLock lock(m_lock);
    return std::max<int64_t>(1, m_nLastRefill + kPeriodMs - now);
}

RateLimitedStream::RateLimitedStream(NetworkThread* thread, std::unique_ptr<Stream> inner, RateLimiter* download,
                                     RateLimiter* upload)
    : m_pThread(thread), m_pInner(std::move(inner)), m_pDownload(download), m_pUpload(upload) {
    m_pInner->SetOwner(this);
}

RateLimitedStream::~RateLimitedStream() = default;

int RateLimitedStream::Connect() {
    int result = m_pInner->Connect();
    if (result != kOk) SetError(m_pInner->GetError());
    return result;
}

int RateLimitedStream::Read(char* buffer, size_t capacity, size_t& count) {
    return ReadLimited(capacity, count, [&](size_t allowed, size_t& got) { return m_pInner->Read(buffer, allowed, got); });
}

int RateLimitedStream::Splice(int pipeFd, size_t capacity, size_t& count) {
    return ReadLimited(capacity, count, [&](size_t allowed, size_t& got) { return m_pInner->Splice(pipeFd, allowed, got); });
}

int RateLimitedStream::ReadLimited(size_t capacity, size_t& count, const std::function<int(size_t, size_t&)>& read) {
    count = 0;
    if (m_bReadTook) {
        m_bReadTook = false;
        m_bReadWaiting = true;
        WaitForTurn();
        return kWouldBlock;
    }
    size_t allowed = m_pDownload->Take(capacity, TickCount());
    if (allowed == 0) {
        m_bReadWaiting = true;
        WaitForRefill(m_pDownload);
        return kWouldBlock;
    }
    int result = read(allowed, count);
    m_pDownload->GiveBack(allowed - count);
    m_bReadTook = count > 0 && !m_pDownload->IsUnlimited();
    if (result == kFailed) SetError(m_pInner->GetError());
    return result;
}

int RateLimitedStream::Write(const char* data, size_t length, size_t& count) {
    count = 0;
    if (m_bWriteTook) {
        m_bWriteTook = false;
        m_bWriteWaiting = true;
        WaitForTurn();
        return kWouldBlock;
    }
    size_t allowed = m_pUpload->Take(length, TickCount());
    if (allowed == 0) {
        m_bWriteWaiting = true;
        WaitForRefill(m_pUpload);
        return kWouldBlock;
    }
    int result = m_pInner->Write(data, allowed, count);
    m_pUpload->GiveBack(allowed - count);
    m_bWriteTook = count > 0 && !m_pUpload->IsUnlimited();
    if (result == kFailed) SetError(m_pInner->GetError());
    return result;
}

void RateLimitedStream::WaitForRefill(RateLimiter* limiter) {
    int64_t delay = limiter->UntilRefill(TickCount());
    if (!m_pRefillTimer) m_pRefillTimer = std::make_unique<Timer>(m_pThread, delay, [this] { OnRefill(); });
    if (m_pRefillTimer->IsActive()) return;
    m_pRefillTimer->SetInterval(delay);
    m_pRefillTimer->Start();
}

void RateLimitedStream::WaitForTurn() {
    if (!m_pRefillTimer) m_pRefillTimer = std::make_unique<Timer>(m_pThread, 1, [this] { OnRefill(); });
    if (m_pRefillTimer->IsActive()) return;
    m_pRefillTimer->SetInterval(1);
    m_pRefillTimer->Start();
}

void RateLimitedStream::OnRefill() {
    m_pRefillTimer->Stop();
    // The owner tries again; an empty allowance sends it back here.
    auto alive = m_life.Watch();
    if (m_bReadWaiting) {
        m_bReadWaiting = false;
        NotifyReadable();
        if (alive.expired()) return;
    }
    if (m_bWriteWaiting) {
        m_bWriteWaiting = false;
        NotifyWritable();
    }
}

void RateLimitedStream::Close() {
    m_pRefillTimer.reset();
    m_pInner->Close();
}

}  // namespace quarvel
