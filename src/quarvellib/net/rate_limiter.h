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

// A task's own pair of limiters, on top of the global ones. Shared by the
// task and every stream it made: a stream may still close after the task
// let go of it, and must not take from a limiter that is gone.
class TaskRateLimits {
public:
    RateLimiter& Download() { return m_download; }
    RateLimiter& Upload() { return m_upload; }

private:
    RateLimiter m_download;
    RateLimiter m_upload;
};

// The outermost layer of every engine connection: reads and writes take
// their bytes from the global limiters and, when the connection belongs to
// a task with limits of its own, from the task's too; they wait for the
// next refill of whichever has none left.
class RateLimitedStream : public Stream, private StreamOwner {
public:
    RateLimitedStream(NetworkThread* thread, std::unique_ptr<Stream> inner, RateLimiter* download,
                      RateLimiter* upload, std::shared_ptr<TaskRateLimits> task = nullptr);
    ~RateLimitedStream() override;

    // Engine thread. From now on the stream keeps to the task's limits as
    // well: an accepted connection learns its task only from the handshake.
    void SetTaskLimits(std::shared_ptr<TaskRateLimits> task) { m_pTask = std::move(task); }

    int Connect() override;
    int Read(char* buffer, size_t capacity, size_t& count) override;
    int Write(const char* data, size_t length, size_t& count) override;
    void Close() override;
    bool CanSplice() const override { return m_pInner->CanSplice(); }
    // Takes from the download allowance as Read does.
    int Splice(int pipeFd, size_t capacity, size_t& count) override;
    Stream* Inner() const { return m_pInner.get(); }

private:
    // One way through the stream: its global limiter and whether an
    // operation waits for a refill or took its slice.
    struct Direction {
        RateLimiter* m_pGlobal;
        bool m_bWaiting = false;
        // A limited operation took its slice: the next one waits a turn.
        bool m_bTook = false;
    };
    // The task's limiter of that direction, null when the stream has no task.
    RateLimiter* TaskLimiter(const Direction& direction) const;
    // A read, splice or write of up to `wanted` bytes within both
    // allowances; `transfer` moves at most the bytes it is given.
    int Limited(Direction& direction, size_t wanted, size_t& count,
                const std::function<int(size_t, size_t&)>& transfer);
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
    Direction m_read;
    Direction m_write;
    std::shared_ptr<TaskRateLimits> m_pTask;  // null: the global limits alone
    std::unique_ptr<Timer> m_pRefillTimer;
    LifeToken m_life;
};

// Up to `wanted` bytes that both limiters allow (`second` may be null), at
// most a slice of each; what the first grants and the second refuses goes
// back to the first. 0 with `empty` naming a limiter that has none left.
size_t TakeFromBoth(RateLimiter& first, RateLimiter* second, size_t wanted, int64_t now, RateLimiter*& empty);
// Gives `bytes` a taker did not use back to both.
void GiveBackToBoth(RateLimiter& first, RateLimiter* second, size_t bytes);

}  // namespace quarvel
