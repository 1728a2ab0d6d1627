#pragma once
#include <atomic>
#include <cstdint>

namespace quarvel {

// Base of every engine object that can fail: it keeps its last error code.
// The code is atomic because the application reads a task's error from its
// own threads.
class ErrorSource {
public:
    ErrorSource() = default;
    ErrorSource(const ErrorSource& other) : m_nError(other.m_nError.load(std::memory_order_relaxed)) {}
    ErrorSource& operator=(const ErrorSource& other) {
        m_nError.store(other.m_nError.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    virtual ~ErrorSource() = default;
    virtual int32_t GetError() const { return m_nError.load(std::memory_order_relaxed); }
    virtual void SetError(int32_t code) { m_nError.store(code, std::memory_order_relaxed); }

private:
    std::atomic<int32_t> m_nError{0};
};

}  // namespace quarvel
