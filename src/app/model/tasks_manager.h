#pragma once
// The one task list of the process: owns every task, loads and saves the
// task file, starts and stops the engine. All calls come from the
// user-interface thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/serialization/access.hpp>

#include "model/app_folders.h"
#include "model/app_services.h"
#include "model/bittorrent_task.h"
#include "model/task_queue.h"
#include "model/task_file_writer.h"
#include "model/url_task.h"

namespace pellago {

// A task as the file last saw it: a detached copy, shared with the writer.
struct StoredTask {
    const CTask* m_pLive = nullptr;
    std::shared_ptr<CTask> m_pCopy;  // only read once made
};

class TasksManager {
public:
    // The rendezvous service's port; its host is the product's to choose.
    static constexpr uint16_t kRendezvousPort = 12000;
    static constexpr std::u16string_view kRendezvousHost = u"rendezvous.pellago.invalid";

    explicit TasksManager(const AppFolders& folders, EngineInterface& engine = DefaultEngine(),
                          ApplicationServices* services = nullptr);
    TasksManager(const TasksManager&) = delete;
    TasksManager& operator=(const TasksManager&) = delete;
    // Deletes the tasks and writes what is queued; the engine is left as is.
    ~TasksManager();

    void Initialize();
    // After StopAll and Save: stops the engine, saves if needed, deletes the tasks.
    void Shutdown();

    CUrlTask* AddUrlTask(const UrlTaskCreateParameter& parameter);
    CBittorrentTask* AddBittorrentTask(const BTTaskCreateParameter& parameter, QuarvelTorrentInfo hTorrentInfo);
    void RemoveTask(CTask* task);
    void MoveToEnd(CTask* task);

    // The download queue (task_queue.h). A start by the user: the tasks
    // join the queue and run now, in list order, while places are free;
    // the others wait. A task already running is left as it is.
    void StartTasks(const std::vector<CTask*>& tasks);
    // A stop by hand: the tasks leave the queue and stop, and waiting tasks
    // take the places they free.
    void StopTasks(const std::vector<CTask*>& tasks);
    // Takes effect at once: a higher maximum starts waiting tasks, a lower
    // one lets running tasks finish. Figures out of range become defaults.
    void SetQueueLimits(const QueueLimits& limits);
    const QueueLimits& GetQueueLimits() const { return m_queueLimits; }
    // Reorders the list, which is the queue's order: `chosen` moves among
    // `shown` (the rows of the category on screen), see MoveAmongShown.
    void MoveTasks(const std::vector<CTask*>& chosen, const std::list<CTask*>& shown, QueueMove how);
    // One pass of the queue; the tick and every command that frees a place
    // run it. It starts nothing before Initialize or after StopAll.
    void Schedule();

    // Queues the archive for writing when it differs from the last one queued.
    void Save();
    // Replaces both lists from the task file, else from its backup, else
    // leaves them empty. Returns whether either file was read.
    bool Load();
    // The archive of both lists as it is written to the file.
    std::string SerializeToString() const;

    int CountActive();
    int CountRunning();
    std::list<CTask*> GetAllTasks() const;
    std::list<CTask*> GetRunningTasks();
    std::list<CTask*> GetCompletedTasks();
    // Neither running, nor completed, nor waiting in the queue.
    std::list<CTask*> GetStoppedTasks();
    // Waiting in the queue, in its order.
    std::list<CTask*> GetQueuedTasks() const;
    std::list<CTask*> GetSeedCandidates() const;
    std::list<CTask*> TakeNewlyCompleted();
    void TickAll();
    void StopAll();
    std::set<std::u16string> CollectRunningUrls();
    std::set<std::u16string> CollectAllUrls();
    void PruneSeedCandidates();

    TaskFileWriter& FileWriter() { return m_writer; }
    // Seconds since 1970 as the tasks see them; tests move time.
    void SetClock(std::function<int64_t()> fnNow) { m_context.m_fnNow = std::move(fnNow); }

private:
    using TaskList = std::list<std::unique_ptr<CTask>>;
    using PathPair = std::pair<std::u16string, std::u16string>;

    friend class boost::serialization::access;
    template <class Archive>
    void save(Archive& ar, unsigned version) const;
    template <class Archive>
    void load(Archive& ar, unsigned version);
    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    bool LoadFrom(const std::filesystem::path& path);
    void Adopt(std::list<CTask*>& tasks, std::list<CTask*>& seeds);
    void DeleteAllTasks();
    CTask* Append(std::unique_ptr<CTask> task);

    std::filesystem::path m_pathTaskFile;
    ApplicationServices m_noServices;
    ApplicationServices* m_pServices;
    TaskContext m_context;
    TaskList m_listTasks;
    TaskList m_listSeedCandidates;
    std::vector<StoredTask> m_storedTasks;  // what the last Save handed over
    std::vector<StoredTask> m_storedSeeds;
    bool m_bSaved = false;  // a first Save was handed over
    // The text last written; only the writer's thread touches it.
    std::shared_ptr<std::string> m_pLastSaved = std::make_shared<std::string>();
    size_t m_nLoadedSize = 0;  // sizes the first save's buffer
    std::set<PathPair> m_setSeedPairsKept;  // first working set of the pruning
    std::set<PathPair> m_setSeedPairsOther;  // second working set
    TaskFileWriter m_writer;
    QueueLimits m_queueLimits;
    bool m_bQueueOpen = false;  // between Initialize and StopAll
    bool m_bShutDown = false;
};

}  // namespace pellago
