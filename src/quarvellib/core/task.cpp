/*
 * Holds the shared behaviour of a download task. A process-wide generation counter lets waiters
 * block until some task state changes. Start and stop requests are state transitions followed by a
 * message to the task's target on the engine thread. Getters copy fields of a polled snapshot
 * under the task's lock. Rate limits are stored atomically, then reported through
 * OnRateLimitsChanged, and optional operations default to doing nothing or answering 0 or -1.
 */
#include "core/task.h"

#include <algorithm>

namespace quarvel {

TaskStateSignal& TaskStateSignal::Instance() {
    static TaskStateSignal* signal = new TaskStateSignal;  // outlives every task and waiter
    return *signal;
}

uint64_t TaskStateSignal::Generation() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_nGeneration;
}

void TaskStateSignal::Notify() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_nGeneration;
    }
    // Notifying after the lock is released lets woken waiters take it at once.
    m_changed.notify_all();
}

// Waiters read Generation first and pass it here: comparing against it catches a Notify that came
// in between and ignores spurious wake-ups. False when the deadline passes unchanged.
bool TaskStateSignal::WaitChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_until(guard, deadline, [&] { return m_nGeneration != seen; });
}

Task::Task(NetworkThread* thread, int32_t kind) : m_pThread(thread), m_nKind(kind), m_target(thread, this) {}

Task::~Task() = default;

void Task::Start() {
    // Only a Start from the created state posts the start message; any later call does nothing.
    if (!ChangeState(kTaskCreated, kTaskStartRequested)) return;
    m_target.Post(kTaskMsgStart);
}

void Task::Stop(bool wait) {
    // A task that never began is stopped here and now, so a start message
    // still in the queue finds the state changed and begins nothing.
    for (;;) {
        // Retries when another thread moves the state between the load and the change; stops once
        // the task has begun or is already stopped.
        int32_t state = m_nState.load();
        if (state != kTaskCreated && state != kTaskStartRequested) break;
        if (ChangeState(state, kTaskStopped)) break;
    }
    // With wait, Send returns only after the stop handler has run on the target's thread, directly
    // when called from there.
    if (wait)
        m_target.Send(kTaskMsgStop);
    else
        m_target.Post(kTaskMsgStop);
}

int64_t Task::GetTotalSize() {
    ScopedLock lock(m_lock);
    return m_polled.m_nTotalSize;
}

int64_t Task::GetDownloadedSize() {
    ScopedLock lock(m_lock);
    return m_polled.m_nDownloadedSize;
}

int64_t Task::GetDownloadSpeed() {
    ScopedLock lock(m_lock);
    return m_polled.m_nDownloadSpeed;
}

int64_t Task::GetBlockSize() {
    ScopedLock lock(m_lock);
    return m_polled.m_nBlockSize;
}

std::string Task::GetBitfield() {
    ScopedLock lock(m_lock);
    return m_polled.m_strBitfield;
}

int32_t Task::SetResumeData(const std::string& data) {
    ScopedLock lock(m_lock);
    // Stored apart from the snapshot: GetResumeData reads the polled field, not this one.
    m_strResumeData = data;
    return 0;
}

std::string Task::GetResumeData() {
    ScopedLock lock(m_lock);
    return m_polled.m_strResumeData;
}

std::u16string Task::GetFileName() {
    ScopedLock lock(m_lock);
    return m_polled.m_strFileName;
}

std::u16string Task::GetTempFilePath() {
    ScopedLock lock(m_lock);
    return m_polled.m_strTempFilePath;
}

void Task::SetDownloadLimit(int64_t bytesPerSecond) {
    // Negative limits are clamped to 0.
    m_nDownloadLimit.store(std::max<int64_t>(0, bytesPerSecond));
    OnRateLimitsChanged();
}

void Task::SetUploadLimit(int64_t bytesPerSecond) {
    m_nUploadLimit.store(std::max<int64_t>(0, bytesPerSecond));
    OnRateLimitsChanged();
}

// Defaults for operations a task kind may lack: StreamRead and AddDataSource answer -1, the others
// 0, empty or nothing.
void Task::SetOption(int32_t) {}
int32_t Task::StreamOpen(int64_t, int32_t) { return 0; }
void Task::StreamRelease(int32_t) {}
int32_t Task::StreamRead(int32_t, int64_t, void*, int32_t) { return -1; }
int64_t Task::StreamQuery(int32_t) { return 0; }
std::string Task::GetPeersJson() { return {}; }
int32_t Task::AddDataSource(const UrlDataSource&) { return -1; }
void Task::SetMaxConnections(int32_t) {}
void Task::SetFileName(const std::u16string&) {}
void Task::SetSaveDirectory(const std::u16string&) {}

}  // namespace quarvel
