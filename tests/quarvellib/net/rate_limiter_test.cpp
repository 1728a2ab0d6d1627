#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/network_thread.h"
#include "net/network_settings.h"
#include "net/stream.h"
#include "support/scripted_server.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

// Reads everything a stream offers and counts it.
class Drain : public StreamOwner {
public:
    void OnStreamConnected(Stream*) override {}
    void OnStreamWritable(Stream*) override {}
    void OnStreamError(Stream*, int32_t) override {}
    void OnStreamReadable(Stream* stream) override {
        char buffer[64 * 1024];
        for (;;) {
            size_t count = 0;
            if (stream->Read(buffer, sizeof buffer, count) != Stream::kOk || count == 0) return;
            m_nBytes += count;
        }
    }
    std::atomic<uint64_t> m_nBytes{0};
};

// This period's allowance left, taken slice by slice (a limited limiter).
uint64_t Left(RateLimiter& limiter, int64_t now) {
    uint64_t sum = 0;
    while (size_t taken = limiter.Take(size_t{1} << 30, now)) sum += taken;
    return sum;
}

// A task's connection takes from the global limiter and the task's: it
// gets what both allow, and whatever one granted that the other refused,
// or that the transfer left unused, goes back, so neither loses allowance.
TEST(RateLimiterTest, TakingFromTwoLimitersLosesNothing) {
    constexpr int64_t kNow = 1'000'000;
    constexpr size_t kSlice = 1024;  // the smaller slice of the two below
    struct Case {
        const char* name;
        int64_t global, task;      // bytes per second; task 0: no task limiter
        bool drainGlobal, drainTask;  // that allowance spent beforehand
        size_t used;               // of what was granted, bytes the transfer moved
        size_t granted;
        bool globalRefused, taskRefused;
    };
    const std::vector<Case> cases = {
        {"the task's is the lower", 64 * 1024, 16 * 1024, false, false, kSlice, kSlice, false, false},
        {"the global one is the lower", 16 * 1024, 64 * 1024, false, false, kSlice, kSlice, false, false},
        {"only part used", 64 * 1024, 16 * 1024, false, false, 100, kSlice, false, false},
        {"the task has none left", 64 * 1024, 16 * 1024, false, true, 0, 0, false, true},
        {"the global one has none left", 64 * 1024, 16 * 1024, true, false, 0, 0, true, false},
        {"no task limiter", 64 * 1024, 0, false, false, 4096, 4096, false, false},
    };
    // A figure past what a period can hold is no limit, whatever its size.
    RateLimiter huge;
    huge.SetLimit(std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(huge.IsUnlimited());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateLimiter global, task;
        global.SetLimit(c.global);
        task.SetLimit(c.task);
        if (c.drainGlobal) Left(global, kNow);
        if (c.drainTask) Left(task, kNow);
        RateLimiter* second = c.task > 0 ? &task : nullptr;
        RateLimiter* empty = nullptr;
        size_t granted = TakeFromBoth(global, second, 1 << 20, kNow, empty);
        EXPECT_EQ(granted, c.granted);
        EXPECT_EQ(empty, c.globalRefused ? &global : c.taskRefused ? &task : nullptr);
        GiveBackToBoth(global, second, granted - c.used);
        // Each limiter is short of exactly what moved, or of all it had.
        EXPECT_EQ(Left(global, kNow), c.drainGlobal ? 0 : static_cast<uint64_t>(c.global) - c.used);
        if (second != nullptr) {
            EXPECT_EQ(Left(task, kNow), c.drainTask ? 0 : static_cast<uint64_t>(c.task) - c.used);
        }
    }
}

// Several connections under one limit, each of which would read all the
// allowance at once: each must get a fair part, not one of them everything.
TEST(RateLimiterTest, ConnectionsUnderOneLimitShareIt) {
    const int64_t limit = 64 * 1024;
    ScriptedServer server(
        [](ScriptedServer::Connection& c) {
            const std::string chunk(64 * 1024, 'x');
            while (!c.Stopping() && c.Send(chunk)) {
            }
        },
        true);
    NetworkThread thread;
    ASSERT_TRUE(thread.Start());
    ClosureTarget control(&thread);
    NetworkSettings::Instance().SetDownloadLimit(limit);
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<std::unique_ptr<Drain>> drains;
    control.RunSync([&] {
        for (int i = 0; i < 3; ++i) {
            drains.push_back(std::make_unique<Drain>());
            streams.push_back(
                NetworkSettings::Instance().CreateStream(&thread, Endpoint("127.0.0.1", server.Port()), false));
            streams.back()->SetOwner(drains.back().get());
            streams.back()->Connect();
        }
    });
    // Until six periods' worth arrived, however slow the machine.
    auto total = [&] {
        uint64_t sum = 0;
        for (auto& d : drains) sum += d->m_nBytes;
        return sum;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (total() < 6 * static_cast<uint64_t>(limit) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    control.RunSync([&] { streams.clear(); });
    thread.Stop();
    NetworkSettings::Instance().SetDownloadLimit(0);
    uint64_t sum = total();
    ASSERT_GE(sum, 6 * static_cast<uint64_t>(limit));
    for (auto& d : drains) EXPECT_GE(d->m_nBytes * 5, sum) << d->m_nBytes << " of " << sum;  // at least a fifth each
}

}  // namespace
