#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quarvel {

// Wakes readers that wait for stream data (the streaming server's
// connections): every time a task stream receives bytes from the disk, a
// generation number moves on. Process-wide, so a waiter never holds a
// pointer into a task that may stop under it.
class StreamDataSignal {
public:
    static StreamDataSignal& Instance();
    uint64_t Generation();
    void Notify();
    // Waits until the generation is no longer `seen` or the time passed;
    // false on time-out.
    bool WaitChange(uint64_t seen, std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_nGeneration = 0;
};

}  // namespace quarvel
