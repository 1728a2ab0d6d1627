#pragma once
// The application's task objects: each remembers what it needs to recreate
// its engine task from scratch, and owns the engine task while it runs.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "model/engine_interface.h"

namespace pellago {

class CTask;

// States as the engine reports them to the application; stored in the task file.
using TaskState = int;
inline constexpr TaskState kTaskNew = QUARVEL_TASK_NEW;
inline constexpr TaskState kTaskStarting = QUARVEL_TASK_STARTING;
inline constexpr TaskState kTaskDownloading = QUARVEL_TASK_DOWNLOADING;
inline constexpr TaskState kTaskCompleted = QUARVEL_TASK_COMPLETED;
inline constexpr TaskState kTaskError = QUARVEL_TASK_ERROR;
inline constexpr TaskState kTaskStopped = QUARVEL_TASK_STOPPED;
inline constexpr TaskState kTaskSeeding = QUARVEL_TASK_SEEDING;

// How long a stop waits for engine tasks to write out and sync what they
// received (their resume records only cover it afterwards). Past it the
// last record read stands; it is older but still true.
inline constexpr int32_t kStopWaitMs = 10000;

// A task's own speed limits in KiB/s, 0 for none, on top of the global
// ones of the options; kept in the task file with what the user gave.
struct TaskSpeedLimits {
    int m_nDownload = 0;
    int m_nUpload = 0;

    bool operator==(const TaskSpeedLimits&) const = default;
};

inline constexpr int kTaskTypeUrl = 0;
inline constexpr int kTaskTypeBittorrent = 1;

// Seam to the streaming manager of the media player, which serves the files
// of registered BitTorrent tasks.
class TaskStreamRegistry {
public:
    virtual ~TaskStreamRegistry() = default;
    virtual void Register(CTask* task, const std::deque<int64_t>& fileSizes) = 0;
    virtual void Unregister(CTask* task) = 0;
};

// What a task reaches outside itself. The task list hands every task its
// own; a task made elsewhere uses the flat engine and the system clock.
struct TaskContext {
    EngineInterface* m_pEngine = &DefaultEngine();
    std::function<int64_t()> m_fnNow;  // seconds since 1970; empty means the system clock
    TaskStreamRegistry* m_pStreams = nullptr;

    int64_t Now() const;
};

const TaskContext& DefaultTaskContext();

class CTask {
public:
    CTask() = default;
    CTask(const CTask&) = delete;
    CTask& operator=(const CTask&) = delete;
    // Stops and deletes the live engine task, deletes the retired ones.
    virtual ~CTask();

    virtual bool Start(int nFlag) = 0;
    virtual void Stop(bool bReleaseNow) = 0;
    // Stop in two steps, so that a list stops all its tasks and waits once:
    // BeginStop asks the live engine task to stop and answers the handle to
    // wait for (null: nothing to wait for); after the wait FinishStop keeps
    // what the stopped engine task reports and lets it go. Stop does both.
    virtual QuarvelTask BeginStop() { return nullptr; }
    virtual void FinishStop(bool bReleaseNow) { Stop(bReleaseNow); }
    virtual int SetStreamingMode(int nOn) = 0;
    virtual std::u16string GetFullPath() = 0;
    virtual std::u16string GetSavePath() = 0;
    virtual std::u16string GetName() = 0;
    virtual int64_t GetTotalSize() = 0;
    virtual int64_t GetDownloadedBytes() = 0;
    virtual int64_t GetDownloadSpeed();
    virtual void DeleteFiles() = 0;
    virtual std::u16string GetInfoHashText();
    virtual int64_t GetBlockSize();
    virtual std::string GetBitfield();
    virtual bool IsRunning() = 0;
    virtual bool IsCompleted() = 0;
    virtual TaskState GetState() = 0;
    virtual int GetErrorCode() = 0;
    virtual std::string GetPeersJson();
    virtual std::u16string GetErrorText();
    // Per mille of the files already in the save folder checked against the
    // torrent before the task goes on the network, as the last tick polled
    // it, or of a URL task's finished file against its checksum; -1 when no
    // check is running.
    virtual int GetCheckPermille() const { return -1; }
    virtual void OnTimer();

    virtual const TaskSpeedLimits& GetSpeedLimits() const = 0;
    // True when the limits changed (the caller then saves the list); a
    // running engine task takes them at once, and every start hands them on.
    bool SetSpeedLimits(const TaskSpeedLimits& limits);

    // A detached copy of what the task file stores of this task (no engine
    // task, no context of its own), so the file can be written from it on
    // another thread.
    virtual std::unique_ptr<CTask> CloneStored() const = 0;
    // Whether `stored`, a CloneStored of this task, still says what the
    // file would say of it now.
    virtual bool StoredEquals(const CTask& stored) const = 0;

    void AttachContext(const TaskContext* context) { m_pContext = context; }

    // Waits in the download queue for a place (see task_queue.h).
    bool IsWaiting() const { return m_bQueued && m_hEngineTask == nullptr; }

    int m_nType = kTaskTypeUrl;
    bool m_bCompleted = false;
    // In the download queue: running by its leave, or waiting for a place.
    // A start by the user joins it; a stop by hand, a completion or a
    // failure leaves it. Stored (CTask class version 1), so a restart
    // brings back what was running or waiting; a stop at exit keeps it.
    bool m_bQueued = false;
    bool m_bSeedPlace = false;  // counted against the seeding maximum; not persisted
    bool m_bCompletionPending = false;  // not persisted
    std::set<QuarvelTask> m_setRetiredEngineTasks;
    QuarvelTask m_hEngineTask = nullptr;

protected:
    EngineInterface& Engine() const { return *m_pContext->m_pEngine; }
    const TaskContext& Context() const { return *m_pContext; }
    // Stops the live engine task, then retires it or deletes it at once.
    void ReleaseEngineTask(bool bReleaseNow, bool bStopFirst = true);
    void DeleteRetiredEngineTasks();
    // Hands the task's own limits to an engine task, in bytes per second.
    void ApplySpeedLimits(QuarvelTask task);
    virtual TaskSpeedLimits& StoredSpeedLimits() = 0;

private:
    const TaskContext* m_pContext = &DefaultTaskContext();
};

// A name that may be joined to a folder without leaving it.
bool IsPlainFileName(std::u16string_view name);

// The state written to the task file: completed and failed tasks keep
// theirs, every other task is stored as stopped.
inline TaskState StoredState(TaskState state) {
    return state == kTaskCompleted || state == kTaskError ? state : kTaskStopped;
}

}  // namespace pellago
