#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/error_source.h"
#include "core/network_thread.h"
#include "core/thread.h"
#include "core/url_data_source.h"
#include "quarvel.h"

namespace quarvel {

enum TaskKind : int32_t { kTaskKindNone = 0, kTaskKindUrl = 1, kTaskKindMagnet = 2, kTaskKindTorrent = 3 };

enum TaskState : int32_t {
    kTaskCreated = QUARVEL_TASK_NEW,
    kTaskDownloading = QUARVEL_TASK_DOWNLOADING,
    kTaskCompleted = QUARVEL_TASK_COMPLETED,
    kTaskFailed = QUARVEL_TASK_ERROR,
    kTaskStopped = QUARVEL_TASK_STOPPED,
    kTaskSeeding = QUARVEL_TASK_SEEDING,
    kTaskStartRequested = 1001,
    kTaskFinishing = 1002,
    // Stop requested: the file is being written out and synced on the disk
    // thread; shown as downloading, and not idle, until that is done.
    kTaskStopping = 1003,
};

// Wakes threads that wait for tasks to change state (TaskWaitIdle): every
// state change of every task moves a generation number on. Process-wide.
class TaskStateSignal {
public:
    static TaskStateSignal& Instance();
    uint64_t Generation();
    void Notify();
    // Waits until the generation is no longer `seen`; false once the
    // deadline passed without that.
    bool WaitChange(uint64_t seen, std::chrono::steady_clock::time_point deadline);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_nGeneration = 0;
};

// Task control messages, handled on the engine thread.
enum TaskMessage : uint32_t {
    kTaskMsgStart = 1025,
    kTaskMsgStop = 1026,
    kTaskMsgRelease = 1027,
    kTaskMsgFinalizeEmpty = 1028,
    kTaskMsgAddSource = 1029,
    // 1030 and 1031 are retired (source adjustments nothing ever made).
    kTaskMsgStreamOpen = 1032,
};

// Values the application polls, refreshed by the engine thread once a
// second under the task lock.
struct TaskPolledValues {
    int64_t m_nTotalSize = -1;
    int64_t m_nDownloadedSize = 0;
    int64_t m_nDownloadSpeed = 0;
    int64_t m_nBlockSize = 0;
    std::string m_strBitfield;
    std::string m_strResumeData;
    std::u16string m_strFileName;
    std::u16string m_strTempFilePath;
};

// One download. Start and Stop come from application threads and only
// move the state out of 0/1001 and post messages; everything else happens
// on the engine thread. Getters copy polled values under the task lock.
class Task : public ErrorSource {
public:
    Task(NetworkThread* thread, int32_t kind);
    ~Task() override;

    virtual void Start();
    virtual void Stop(bool wait);
    virtual bool IsIdle() const = 0;
    virtual int64_t GetTotalSize();
    virtual int64_t GetDownloadedSize();
    virtual int64_t GetDownloadSpeed();
    virtual int64_t GetBlockSize();
    virtual std::string GetBitfield();
    // Stores the record for the next start; 0, or the error that says why
    // the record cannot continue this task (it is then not kept).
    virtual int32_t SetResumeData(const std::string& data);
    virtual std::string GetResumeData();
    virtual void SetOption(int32_t option);
    // A stream of the task's data from `start` (a byte offset in the
    // torrent), read ahead by `window` bytes; 0 when none can be opened.
    virtual int32_t StreamOpen(int64_t start, int32_t window);
    virtual void StreamRelease(int32_t stream);
    virtual int32_t StreamRead(int32_t stream, int64_t position, void* buffer, int32_t capacity);
    virtual int64_t StreamQuery(int32_t stream);
    virtual std::string GetPeersJson();

    // URL-task operations reached through the flat interface; other kinds
    // ignore them.
    virtual int32_t AddDataSource(const UrlDataSource& source);
    virtual void SetMaxConnections(int32_t count);
    virtual void SetFileName(const std::u16string& name);
    virtual void SetSaveDirectory(const std::u16string& directory);
    virtual std::u16string GetFileName();
    virtual std::u16string GetTempFilePath();

    // The task's own limits in bytes per second, 0 for none, on top of the
    // engine-wide ones; at any time, from any thread, running or not. A
    // kind whose connections carry no content (a magnet link fetching its
    // metadata) keeps the figures only.
    void SetDownloadLimit(int64_t bytesPerSecond);
    void SetUploadLimit(int64_t bytesPerSecond);
    int64_t GetDownloadLimit() const { return m_nDownloadLimit.load(); }
    int64_t GetUploadLimit() const { return m_nUploadLimit.load(); }

    int32_t GetState() const { return m_nState.load(); }
    int32_t Kind() const { return m_nKind; }
    NetworkThread* EngineThread() const { return m_pThread; }

protected:
    // Control dispatcher, engine thread.
    virtual int32_t HandleControl(uint32_t message, void* param, int64_t value) = 0;
    // A limit was set (on the setter's thread): the kinds that hold their
    // connections to the figures take them here.
    virtual void OnRateLimitsChanged() {}

    void SetState(int32_t state) {
        m_nState.store(state);
        TaskStateSignal::Instance().Notify();
    }
    // Moves from one state to another only if the state still is `from`.
    bool ChangeState(int32_t from, int32_t to) {
        if (!m_nState.compare_exchange_strong(from, to)) return false;
        TaskStateSignal::Instance().Notify();
        return true;
    }

    CriticalSection m_lock;
    TaskPolledValues m_polled;  // guarded by m_lock
    std::string m_strResumeData;  // given before start, guarded by m_lock
    MessageTarget& Target() { return m_target; }

private:
    class ControlTarget : public MessageTarget {
    public:
        ControlTarget(NetworkThread* thread, Task* task) : MessageTarget(thread), m_pTask(task) {}
        int32_t HandleMessage(uint32_t message, void* param, int64_t value, bool& handled) override {
            handled = true;
            return m_pTask->HandleControl(message, param, value);
        }

    private:
        Task* m_pTask;
    };

    NetworkThread* m_pThread;
    std::atomic<int32_t> m_nState{kTaskCreated};
    std::atomic<int64_t> m_nDownloadLimit{0};
    std::atomic<int64_t> m_nUploadLimit{0};
    int32_t m_nKind;
    ControlTarget m_target;
};

// The state the application sees: internal states of 1000 and up are 2.
inline int32_t VisibleState(int32_t state) { return state >= 1000 ? kTaskDownloading : state; }

}  // namespace quarvel
