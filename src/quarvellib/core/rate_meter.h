#pragma once
#include <cstdint>
#include <cstddef>
#include <deque>

namespace quarvel {

// Sliding-window byte counter behind every speed figure: a window of W ms
// cut into N slots. The engine uses 5000 ms and 20 slots (250 ms each).
class RateMeter {
public:
    explicit RateMeter(int64_t windowMs = 5000, int32_t slots = 20);

    void Add(int64_t bytes);
    void Add(int64_t bytes, int64_t nowMs);
    // Bytes per second over the whole window; 0 before any data.
    int64_t Rate();
    int64_t Rate(int64_t nowMs);
    void Reset();
    void Reset(int64_t nowMs);

    int64_t Sum() const { return m_nSum; }
    size_t SlotCount() const { return m_deqSlots.size(); }

private:
    void Update(int64_t nowMs);

    int64_t m_nWindow;
    int32_t m_nSlots;
    int64_t m_nSlotWidth;
    std::deque<int64_t> m_deqSlots;
    int64_t m_nSum = 0;
    int64_t m_nStart = 0;
};

}  // namespace quarvel
