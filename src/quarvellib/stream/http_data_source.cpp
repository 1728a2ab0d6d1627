/*
 * Default wait: sleeps for the time-out, at most 100 ms, whatever the count.
 */
#include "stream/http_data_source.h"

#include <chrono>
#include <thread>

namespace quarvel {

void HttpDataSource::WaitChange(uint64_t, int32_t timeoutMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs < 100 ? timeoutMs : 100));
}

}  // namespace quarvel
