#pragma once
#include <cstdint>

namespace quarvel {

// Monotonic milliseconds; stands in for the 32-bit tick counter and never wraps.
int64_t TickCount();

// For tests of time-outs measured in minutes: every later TickCount reads
// `ms` more, as if that much time had passed at once. Only forward, so the
// clock stays monotonic.
void AdvanceTickCountForTest(int64_t ms);

// Seconds since 1970.
int64_t UnixTime();

}  // namespace quarvel
