/*
 * Provides a steady-clock millisecond tick that tests can push forward through one shared atomic
 * offset. It also provides wall-clock Unix seconds.
 */
#include "core/clock.h"

#include <atomic>
#include <chrono>

namespace quarvel {

namespace {
std::atomic<int64_t> g_nTickOffset{0};
}  // namespace

int64_t TickCount() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() +
           g_nTickOffset.load(std::memory_order_relaxed);
}

void AdvanceTickCountForTest(int64_t ms) {
    // Zero and negative amounts are ignored, so TickCount cannot step backwards.
    if (ms > 0) g_nTickOffset.fetch_add(ms, std::memory_order_relaxed);
}

int64_t UnixTime() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quarvel
