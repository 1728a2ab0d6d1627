/*
 * Writes files in order on one worker thread fed by a mutex-guarded queue. Post appends a job. Run
 * pops jobs, writes each outside the lock with a busy flag set, and signals idle once the queue is
 * empty. Flush waits for that idle state. Stop queues a null job as the end marker and joins.
 * Without a running thread, Stop and Flush write the queued jobs on the caller's thread.
 */
#include "model/task_file_writer.h"

namespace pellago {

TaskFileWriter::~TaskFileWriter() { Stop(); }

void TaskFileWriter::Start() {
    // A second Start while the worker runs changes nothing.
    if (m_thread.joinable()) return;
    m_thread = std::thread([this] { Run(); });
}

void TaskFileWriter::Post(TaskFileJob job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deqJobs.push_back(std::make_unique<TaskFileJob>(std::move(job)));
    m_cvQueue.notify_one();
}

void TaskFileWriter::Stop() {
    if (!m_thread.joinable()) {
        WriteQueuedHere();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The marker goes in behind every job already queued, so all of them are written before
        // the worker returns.
        m_deqJobs.push_back(nullptr);
        m_cvQueue.notify_one();
    }
    m_thread.join();
}

void TaskFileWriter::Flush() {
    if (!m_thread.joinable()) {
        WriteQueuedHere();
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // Both conditions are needed: Run pops a job before writing it, so an empty queue alone can
    // still mean a write in progress.
    m_cvIdle.wait(lock, [this] { return m_deqJobs.empty() && !m_bBusy; });
}

// Without a worker the jobs would be lost at exit; the caller writes them.
void TaskFileWriter::WriteQueuedHere() {
    std::deque<std::unique_ptr<TaskFileJob>> jobs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The swap under the lock lets the writes below run without holding it.
        jobs.swap(m_deqJobs);
    }
    for (auto& job : jobs)
        if (job != nullptr) Write(*job);
}

void TaskFileWriter::Run() {
    for (;;) {
        std::unique_ptr<TaskFileJob> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cvQueue.wait(lock, [this] { return !m_deqJobs.empty(); });
            job = std::move(m_deqJobs.front());
            m_deqJobs.pop_front();
            if (job == nullptr) {
                // Wakes any Flush still waiting before the worker ends.
                m_cvIdle.notify_all();
                return;
            }
            m_bBusy = true;
        }
        Write(*job);
        // The job, with whatever its producer captured, is destroyed before the lock is taken
        // again.
        job.reset();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bBusy = false;
        // Flush's condition holds only once the queue is empty, so only then are waiters woken.
        if (m_deqJobs.empty()) m_cvIdle.notify_all();
    }
}

void TaskFileWriter::Write(const TaskFileJob& job) {
    std::string produced;
    // A producer that returns false, e.g. on text equal to the last saved, skips both the file and
    // its backup.
    if (job.m_produce && !job.m_produce(produced)) return;
    const std::string& data = job.m_produce ? produced : job.m_data;
    if (!WriteWholeFile(job.m_path, data, job.m_access)) return;  // no backup from a partial file
    if (!job.m_bMakeBackup) return;
    // The backup gets exactly the bytes the file was just completed with.
    std::filesystem::path backup = job.m_path;
    backup += ".bak";
    // A failed backup write goes unreported; the main file is already complete.
    WriteWholeFile(backup, data, job.m_access);
}

}  // namespace pellago
