/*
 * A process-wide change counter with a condition variable: Notify bumps it and wakes all waiters,
 * and WaitChange blocks until it differs from a value read earlier through Generation.
 */
#include "stream/data_signal.h"

namespace quarvel {

StreamDataSignal& StreamDataSignal::Instance() {
    static StreamDataSignal* signal = new StreamDataSignal;  // outlives every thread that waits
    return *signal;
}

uint64_t StreamDataSignal::Generation() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nGeneration;
}

void StreamDataSignal::Notify() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nGeneration;
    }
    // Notified after the lock is released, so woken waiters do not block on it at once.
    m_changed.notify_all();
}

bool StreamDataSignal::WaitChange(uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_nGeneration != seen; });
}

}  // namespace quarvel
