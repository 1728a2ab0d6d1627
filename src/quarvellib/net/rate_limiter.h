#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/life_token.h"
#include "core/network_thread.h"
#include "core/thread.h"
#include "net/stream.h"

namespace quarvel {

// A byte allowance refilled once per period, shared by every stream of one
// direction. A quota of 4294967295 bytes per period means unlimited.
//
// One take is at most a slice of the quota, and a stream that took one
// lets the loop turn before it takes again: the streams that wait for a
// refill then share it in turns. Otherwise the stream whose timer fires
// first after a refill reads the whole allowance in one go, every period,
// and a second download gets nothing.
class RateLimiter {
public:
    static constexpr uint64_t kUnlimited = 4294967295u;
    static constexpr int64_t kPeriodMs = 1000;
    static constexpr uint64_t kSlicesPerPeriod = 16;
    static constexpr uint64_t kMinimumSlice = 1024;

    // Bytes per second; 0 or less means unlimited.
    void SetLimit(int64_t bytesPerSecond);
    uint64_t Quota();
    bool IsUnlimited();
    // Up to `wanted` bytes of the allowance, and no more than a slice; 0
    // when this period's is spent.
    size_t Take(size_t wanted, int64_t now);
    // Returns what a taker did not use.
    void GiveBack(size_t bytes);
    // Milliseconds until the next refill.
    int64_t UntilRefill(int64_t now);

private:
    void Refill(int64_t now);

    CriticalSection m_lock;
    uint64_t m_nQuota = kUnlimited;
    uint64_t m_nAllowance = kUnlimited;
    int64_t m_nLastRefill = 0;
};

// The outermost layer of every engine connection: reads and writes take
// their bytes from the global limiters first, and wait for the next refill
// when none are left.
class RateLimitedStream : public Stream, private StreamOwner {
public:
    RateLimitedStream(NetworkThread* thread, std::unique_ptr<Stream> inner, RateLimiter* download,
                      RateLimiter* upload);
    ~RateLimitedStream() override;

    int Connect() override;
    int Read(char* buffer, size_t capacity, size_t& count) override;
    int Write(const char* data, size_t length, size_t& count) override;
    void Close() override;
    bool CanSplice() const override { return m_pInner->CanSplice(); }
    // Takes from the download allowance as Read does.
    int Splice(int pipeFd, size_t capacity, size_t& count) override;
    Stream* Inner() const { return m_pInner.get(); }

private:
    // A read of either kind, within the download allowance.
    int ReadLimited(size_t capacity, size_t& count, const std::function<int(size_t, size_t&)>& read);
    void WaitForRefill(RateLimiter* limiter);
    // Lets the loop turn (other streams' timers due now run first).
    void WaitForTurn();
    void OnRefill();

    void OnStreamConnected(Stream*) override { NotifyConnected(); }
    void OnStreamReadable(Stream*) override { NotifyReadable(); }
    void OnStreamWritable(Stream*) override { NotifyWritable(); }
    void OnStreamError(Stream*, int32_t code) override { NotifyError(code); }

    NetworkThread* m_pThread;
    std::unique_ptr<Stream> m_pInner;
    RateLimiter* m_pDownload;
    RateLimiter* m_pUpload;
    std::unique_ptr<Timer> m_pRefillTimer;
    bool m_bReadWaiting = false;
    bool m_bWriteWaiting = false;
    // A limited read or write took its slice: the next one waits a turn.
    bool m_bReadTook = false;
    bool m_bWriteTook = false;
    LifeToken m_life;
};

}  // namespace quarvel
