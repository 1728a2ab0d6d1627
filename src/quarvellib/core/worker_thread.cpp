/*
 * Runs jobs from a blocking queue, either on one dedicated thread or on a pool of threads that
 * share one queue. Each loop pops until it receives a null job. Stopping therefore means pushing
 * one null per thread and then joining, and jobs queued before that null still run.
 */
#include "core/worker_thread.h"

namespace quarvel {

void JobQueue::Push(std::unique_ptr<Job> job) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    // The notify comes after the lock is released, so the woken popper can take the mutex at once.
    m_cv.notify_one();
}

std::unique_ptr<Job> JobQueue::Pop() {
    std::unique_lock<std::mutex> guard(m_mutex);
    m_cv.wait(guard, [this] { return !m_jobs.empty(); });
    std::unique_ptr<Job> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    return job;
}

size_t JobQueue::Size() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_jobs.size();
}

WorkerThread::~WorkerThread() { Stop(); }

void WorkerThread::Start() { Thread::Start(); }

void WorkerThread::Stop() {
    if (!IsStarted()) return;
    StopAfterQueued();
    Join();
}

void WorkerThread::StopAfterQueued() {
    if (!IsStarted() || m_bStopQueued) return;
    m_bStopQueued = true;
    // The flag stops a repeated call from queuing a second null that no thread would consume.
    m_queue.Push(nullptr);
}

void WorkerThread::Run() {
    if (!Initialize()) {
        m_state = kInitFailed;
        return;
    }
    m_state = kRunning;
    while (std::unique_ptr<Job> job = m_queue.Pop()) job->Execute();
    m_state = kStopped;
}

void ThreadPool::Start() {
    if (m_bRunning) return;
    m_bRunning = true;
    for (int i = 0; i < m_nThreads; ++i) {
        m_threads.push_back(std::make_unique<PoolThread>(&m_queue));
        m_threads.back()->Start();
    }
}

void ThreadPool::Stop() {
    if (!m_bRunning) return;
    m_bRunning = false;
    // Each thread takes exactly one null and exits.
    for (size_t i = 0; i < m_threads.size(); ++i) m_queue.Push(nullptr);
    m_threads.clear();  // joins
}

void ThreadPool::PoolThread::Run() {
    while (std::unique_ptr<Job> job = m_pQueue->Pop()) job->Execute();
}

}  // namespace quarvel
