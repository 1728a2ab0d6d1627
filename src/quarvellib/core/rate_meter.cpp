/*
 * Measures throughput over a sliding window: bytes go into the slot for the current time, slots
 * older than the window drop off the front, and the rate divides the sum by the full window. Each
 * timed call runs Update first, which grows, trims or resets the slots.
 */
#include "core/rate_meter.h"

#include "core/clock.h"

namespace quarvel {

RateMeter::RateMeter(int64_t windowMs, int32_t slots)
    : m_nWindow(windowMs), m_nSlots(slots), m_nSlotWidth(windowMs / slots) {
    Reset();
}

void RateMeter::Reset() { Reset(TickCount()); }

void RateMeter::Reset(int64_t nowMs) {
    m_deqSlots.clear();
    m_nSum = 0;
    m_nStart = nowMs;
}

void RateMeter::Add(int64_t bytes) { Add(bytes, TickCount()); }

void RateMeter::Add(int64_t bytes, int64_t nowMs) {
    Update(nowMs);
    if (m_deqSlots.empty()) m_deqSlots.push_back(0);
    m_deqSlots.back() += bytes;
    m_nSum += bytes;
}

int64_t RateMeter::Rate() { return Rate(TickCount()); }

int64_t RateMeter::Rate(int64_t nowMs) {
    if (m_deqSlots.empty()) return 0;
    Update(nowMs);
    // The divisor is the full window, so 5000 bytes in the first second of a 5000 ms window reads
    // 1000 B/s.
    return m_nSum * 1000 / (m_nSlotWidth * m_nSlots);
}

void RateMeter::Update(int64_t t) {
    // A clock going backwards starts over from the new time.
    if (t < m_nStart) {
        m_nStart = t;
        m_deqSlots.clear();
        m_nSum = 0;
        return;
    }
    int64_t elapsed = t - m_nStart;
    if (elapsed < 2 * m_nWindow) {
        // One slot per elapsed slot width plus the current one: 600 ms in with 250 ms slots needs
        // 3.
        size_t wanted = static_cast<size_t>(elapsed / m_nSlotWidth) + 1;
        while (m_deqSlots.size() < wanted) m_deqSlots.push_back(0);
        if (elapsed > m_nWindow) {
            // Past one window, old slots drop until N remain, each moving the start one slot width
            // later.
            while (m_deqSlots.size() > static_cast<size_t>(m_nSlots)) {
                m_nSum -= m_deqSlots.front();
                m_deqSlots.pop_front();
                m_nStart += m_nSlotWidth;
            }
        }
        return;
    }
    // Idle for two windows or more: start over with an empty window ending now.
    m_deqSlots.assign(m_nSlots, 0);
    m_nSum = 0;
    m_nStart = t - m_nSlotWidth - m_nWindow;
}

}  // namespace quarvel
