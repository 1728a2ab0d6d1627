#pragma once
#include <cstdint>

namespace quarvel {

// Monotonic milliseconds; stands in for the 32-bit tick counter and never wraps.
int64_t TickCount();

// Seconds since 1970.
int64_t UnixTime();

}  // namespace quarvel
