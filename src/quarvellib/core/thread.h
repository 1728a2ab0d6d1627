#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quarvel {

// Base of every engine thread. Destruction joins, so a subclass must make
// Run return before it is destroyed.
class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    virtual ~Thread();
    virtual void Run() = 0;

    // Starts the native thread once; a second call does nothing.
    void Start();
    void Join();
    bool IsStarted() const { return m_thread.joinable(); }

private:
    std::thread m_thread;
};

// Recursive mutex guarding values other threads read.
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    virtual ~CriticalSection() = default;
    virtual void Lock() { m_mutex.lock(); }
    virtual void Unlock() { m_mutex.unlock(); }
    // Lets std::scoped_lock / std::unique_lock take it too.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::recursive_mutex m_mutex;
};

class ScopedLock {
public:
    explicit ScopedLock(CriticalSection* lock) : m_lock(lock) { m_lock->Lock(); }
    explicit ScopedLock(CriticalSection& lock) : ScopedLock(&lock) {}
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    virtual ~ScopedLock() { m_lock->Unlock(); }

private:
    CriticalSection* m_lock;
};

// An event made of a mutex and a condition variable. Auto-reset by default:
// one Wait consumes one Set.
class Win32Event {
public:
    explicit Win32Event(bool manualReset = false) : m_bManualReset(manualReset) {}
    virtual ~Win32Event() = default;
    void Set();
    void Reset();
    void Wait();
    // False on time-out.
    bool WaitFor(int64_t milliseconds);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bSignalled = false;
    bool m_bManualReset;
};

}  // namespace quarvel
