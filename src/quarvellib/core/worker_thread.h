#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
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

// Blocking FIFO of jobs shared by one or more worker threads. A null job
// ends the thread that takes it.
class JobQueue {
public:
    void Push(Job* job);
    Job* Pop();
    size_t Size();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Job*> m_jobs;
};

// One thread running jobs in order. The queue owns nothing: a job deletes
// itself or is owned by whoever enqueued it.
class WorkerThread : public Thread {
public:
    enum State { kStarting = 1, kRunning = 2, kInitFailed = 3, kStopped = 4 };

    ~WorkerThread() override;
    void Start();
    // Enqueues the ending null job and joins.
    void Stop();
    void Enqueue(Job* job) { m_queue.Push(job); }
    State GetState() const { return m_state.load(); }
    void Run() override;

protected:
    // Per-thread set-up; false leaves the worker in kInitFailed.
    virtual bool Initialize() { return true; }

private:
    JobQueue m_queue;
    std::atomic<State> m_state{kStarting};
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
    void Enqueue(Job* job) { m_queue.Push(job); }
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
