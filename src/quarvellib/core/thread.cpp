#include "core/thread.h"

#include <chrono>

namespace quarvel {

Thread::~Thread() { Join(); }

void Thread::Start() {
    if (m_thread.joinable()) return;
    m_thread = std::thread([this] { Run(); });
}

void Thread::Join() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void Win32Event::Set() {
    // Notify under the lock: a waiter that owns the event may destroy it as
    // soon as it can return from Wait.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bSignalled = true;
    if (m_bManualReset)
        m_cv.notify_all();
    else
        m_cv.notify_one();
}

void Win32Event::Reset() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bSignalled = false;
}

void Win32Event::Wait() {
    std::unique_lock<std::mutex> guard(m_mutex);
    m_cv.wait(guard, [this] { return m_bSignalled; });
    if (!m_bManualReset) m_bSignalled = false;
}

bool Win32Event::WaitFor(int64_t milliseconds) {
    std::unique_lock<std::mutex> guard(m_mutex);
    if (!m_cv.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return m_bSignalled; }))
        return false;
    if (!m_bManualReset) m_bSignalled = false;
    return true;
}

}  // namespace quarvel
