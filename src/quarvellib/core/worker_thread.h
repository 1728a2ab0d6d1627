#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/thread.h"

namespace quarvel {

// A unit of work run on a worker thread.
class Job {
public:
    virtual ~Job() = default;
    virtual void Execute() = 0;
};

// A job made of a closure.
class FunctionJob : public Job {
public:
    explicit FunctionJob(std::function<void()> work) : m_work(std::move(work)) {}
    void Execute() override { m_work(); }

private:
    std::function<void()> m_work;
};

// Blocking FIFO of jobs shared by one or more worker threads; it owns the
// jobs queued, and the thread that pops one owns it from then on. A null
// job ends the thread that takes it.
class JobQueue {
public:
    void Push(std::unique_ptr<Job> job);
    std::unique_ptr<Job> Pop();
    size_t Size();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::unique_ptr<Job>> m_jobs;
};

// One thread running jobs in order; each job is destroyed once it ran.
class WorkerThread : public Thread {
public:
    enum State { kStarting = 1, kRunning = 2, kInitFailed = 3, kStopped = 4 };

    ~WorkerThread() override;
    void Start();
    // Enqueues the ending null job and joins: never on the engine thread
    // while jobs may be queued (use StopAfterQueued there).
    void Stop();
    // Enqueues the ending null job and returns: the thread ends once it
    // ran every job queued before. Join (or destroy) it afterwards.
    void StopAfterQueued();
    void Enqueue(std::unique_ptr<Job> job) { m_queue.Push(std::move(job)); }
    State GetState() const { return m_state.load(); }
    void Run() override;

protected:
    // Per-thread set-up; false leaves the worker in kInitFailed.
    virtual bool Initialize() { return true; }

private:
    JobQueue m_queue;
    std::atomic<State> m_state{kStarting};
    bool m_bStopQueued = false;  // owner's thread only
};

// N threads sharing one job queue.
class ThreadPool {
public:
    explicit ThreadPool(int threads = 1) : m_nThreads(threads < 1 ? 1 : threads) {}
    ~ThreadPool() { Stop(); }
    void Start();
    // Clears the running flag, wakes and joins every thread. Jobs queued
    // before Stop still run first.
    void Stop();
    void Enqueue(std::unique_ptr<Job> job) { m_queue.Push(std::move(job)); }
    bool IsRunning() const { return m_bRunning; }

private:
    class PoolThread : public Thread {
    public:
        explicit PoolThread(JobQueue* queue) : m_pQueue(queue) {}
        ~PoolThread() override { Join(); }
        void Run() override;

    private:
        JobQueue* m_pQueue;
    };

    int m_nThreads;
    bool m_bRunning = false;
    JobQueue m_queue;
    std::vector<std::unique_ptr<PoolThread>> m_threads;
};

}  // namespace quarvel
