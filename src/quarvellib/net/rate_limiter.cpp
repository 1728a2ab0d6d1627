/*
 * Meters bytes through shared allowances, one per direction, and applies them to a single
 * connection's reads, splices and writes. A RateLimiter refills to its full quota once a whole
 * period has passed, and each Take hands out at most one slice. TakeFromBoth combines a global
 * limiter with a task limiter. RateLimitedStream's Limited takes a grant, moves no more than it,
 * and gives back the unused part. An empty allowance arms a timer to the next refill, and a
 * transfer that took a slice waits one loop turn; both use one timer, which wakes the waiting
 * directions.
 */
#include "net/rate_limiter.h"

#include <algorithm>

#include "core/clock.h"

namespace quarvel {

void RateLimiter::SetLimit(int64_t bytesPerSecond) {
    ScopedLock lock(m_lock);
    // Capped before the multiplication: a task's figure comes as any int64.
    uint64_t perSecond =
        bytesPerSecond <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(bytesPerSecond), kUnlimited);
    uint64_t quota = perSecond == 0 ? kUnlimited : std::min<uint64_t>(kUnlimited, perSecond * kPeriodMs / 1000);
    // A new limit also fills the allowance at once, without moving the refill time.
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
    // Runs under the caller's lock. The allowance resets to the quota; unused bytes never carry
    // over from idle periods.
    if (now - m_nLastRefill >= kPeriodMs) {
        m_nAllowance = m_nQuota;
        m_nLastRefill = now;
    }
}

size_t RateLimiter::Take(size_t wanted, int64_t now) {
    ScopedLock lock(m_lock);
    if (m_nQuota == kUnlimited) return wanted;
    Refill(now);
    // Example: a quota of 1,000,000 gives a slice of 62,500; a quota of 8,000 gives 500, which is
    // raised to 1024.
    uint64_t slice = std::max(m_nQuota / kSlicesPerPeriod, kMinimumSlice);
    size_t taken = static_cast<size_t>(std::min({static_cast<uint64_t>(wanted), m_nAllowance, slice}));
    m_nAllowance -= taken;
    return taken;
}

void RateLimiter::GiveBack(size_t bytes) {
    ScopedLock lock(m_lock);
    if (m_nQuota == kUnlimited) return;
    // Capped at the quota, so bytes given back after a refill never push the allowance past one
    // full period.
    m_nAllowance = std::min<uint64_t>(m_nQuota, m_nAllowance + bytes);
}

int64_t RateLimiter::UntilRefill(int64_t now) {
    ScopedLock lock(m_lock);
    // At least 1 ms, so the timer is never armed for zero or for a time already past.
    return std::max<int64_t>(1, m_nLastRefill + kPeriodMs - now);
}

size_t TakeFromBoth(RateLimiter& first, RateLimiter* second, size_t wanted, int64_t now, RateLimiter*& empty) {
    size_t granted = first.Take(wanted, now);
    if (granted == 0) {
        empty = &first;
        return 0;
    }
    if (second == nullptr) return granted;
    size_t both = second->Take(granted, now);
    // Example: the first grants 4096 and the second only 1024; the other 3072 go back to the
    // first.
    first.GiveBack(granted - both);
    if (both == 0) empty = second;
    return both;
}

void GiveBackToBoth(RateLimiter& first, RateLimiter* second, size_t bytes) {
    if (bytes == 0) return;
    first.GiveBack(bytes);
    if (second != nullptr) second->GiveBack(bytes);
}

RateLimitedStream::RateLimitedStream(NetworkThread* thread, std::unique_ptr<Stream> inner, RateLimiter* download,
                                     RateLimiter* upload, std::shared_ptr<TaskRateLimits> task)
    : m_pThread(thread), m_pInner(std::move(inner)), m_read{download}, m_write{upload}, m_pTask(std::move(task)) {
    m_pInner->SetOwner(this);
}

RateLimitedStream::~RateLimitedStream() = default;

int RateLimitedStream::Connect() {
    int result = m_pInner->Connect();
    if (result != kOk) SetError(m_pInner->GetError());
    return result;
}

int RateLimitedStream::Read(char* buffer, size_t capacity, size_t& count) {
    return Limited(m_read, capacity, count,
                   [&](size_t allowed, size_t& got) { return m_pInner->Read(buffer, allowed, got); });
}

int RateLimitedStream::Splice(int pipeFd, size_t capacity, size_t& count) {
    return Limited(m_read, capacity, count,
                   [&](size_t allowed, size_t& got) { return m_pInner->Splice(pipeFd, allowed, got); });
}

int RateLimitedStream::Write(const char* data, size_t length, size_t& count) {
    return Limited(m_write, length, count,
                   [&](size_t allowed, size_t& sent) { return m_pInner->Write(data, allowed, sent); });
}

RateLimiter* RateLimitedStream::TaskLimiter(const Direction& direction) const {
    if (!m_pTask) return nullptr;
    // The two directions are told apart by address: only m_read maps to the task's download
    // limiter.
    return &direction == &m_read ? &m_pTask->Download() : &m_pTask->Upload();
}

int RateLimitedStream::Limited(Direction& direction, size_t wanted, size_t& count,
                               const std::function<int(size_t, size_t&)>& transfer) {
    count = 0;
    if (direction.m_bTook) {
        direction.m_bTook = false;
        direction.m_bWaiting = true;
        WaitForTurn();
        return kWouldBlock;
    }
    RateLimiter* own = TaskLimiter(direction);
    RateLimiter* empty = nullptr;
    size_t allowed = TakeFromBoth(*direction.m_pGlobal, own, wanted, TickCount(), empty);
    if (allowed == 0) {
        direction.m_bWaiting = true;
        WaitForRefill(empty);
        return kWouldBlock;
    }
    int result = transfer(allowed, count);
    GiveBackToBoth(*direction.m_pGlobal, own, allowed - count);
    // Only a transfer that moved bytes under some real limit waits a turn next time; when every
    // limiter involved is unlimited, it never waits.
    direction.m_bTook = count > 0 && !(direction.m_pGlobal->IsUnlimited() && (own == nullptr || own->IsUnlimited()));
    if (result == kFailed) SetError(m_pInner->GetError());
    return result;
}

void RateLimitedStream::WaitForRefill(RateLimiter* limiter) {
    int64_t delay = limiter->UntilRefill(TickCount());
    // Read and write share one timer; while it runs, a second request keeps the current interval
    // and is woken by the same firing.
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
    // Stopped here, so the timer fires only once per wait.
    m_pRefillTimer->Stop();
    // The owner tries again; an empty allowance sends it back here.
    auto alive = m_life.Watch();
    if (m_read.m_bWaiting) {
        m_read.m_bWaiting = false;
        NotifyReadable();
        // The owner may have destroyed this stream in its readable handler.
        if (alive.expired()) return;
    }
    if (m_write.m_bWaiting) {
        m_write.m_bWaiting = false;
        NotifyWritable();
    }
}

void RateLimitedStream::Close() {
    // Destroying the timer first keeps it from sending notifications after the stream is closed.
    m_pRefillTimer.reset();
    m_pInner->Close();
}

}  // namespace quarvel
