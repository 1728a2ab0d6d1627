#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quarvel {

// Counts disk work that goes on after its owner is gone (a file closing on
// its own thread, a disk worker finishing its queue), so that a shutdown
// can wait for it while the engine thread still delivers the replies that
// end it.
class BackgroundWork {
public:
    // The process's one count; it outlives every owner.
    static BackgroundWork& Instance() {
        static BackgroundWork* work = new BackgroundWork;
        return *work;
    }

    // Held by the work it counts: the count drops when the ticket goes,
    // whether that work ran to its end or was dropped on the way.
    class Ticket {
    public:
        Ticket() { Instance().Begin(); }
        ~Ticket() { Instance().End(); }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
    };

    void Begin() {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_nRunning;
    }
    void End() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            --m_nRunning;
        }
        m_changed.notify_all();
    }
    // Not on the engine thread: the work ends there.
    void WaitNone() {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait(guard, [this] { return m_nRunning == 0; });
    }
    int64_t Running() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_nRunning;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int64_t m_nRunning = 0;
};

}  // namespace quarvel
