/*
 * Owns every task in one list, whose order is also the download queue's order, and keeps a second
 * list of seed candidates. Initialize loads the file, brings up the engine and services, and opens
 * the queue last, so Schedule starts nothing before then; StopAll closes it again. Each command
 * that changes what may run ends in Schedule, which hands the list and the checked limits to
 * ScheduleQueue. PruneSeedCandidates sorts save-path and source pairs into two sets that grow
 * across calls.
 */
#include "model/tasks_manager.h"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "model/text_convert.h"

namespace pellago {

TasksManager::TasksManager(const AppFolders& folders, EngineInterface& engine, ApplicationServices* services)
    : m_pathTaskFile(folders.TaskFile()), m_pServices(services != nullptr ? services : &m_noServices) {
    m_context.m_pEngine = &engine;
    m_context.m_pStreams = m_pServices->StreamRegistry();
}

// The tasks are deleted before the writer stops, and Stop still writes whatever an earlier Save
// queued.
TasksManager::~TasksManager() {
    DeleteAllTasks();
    m_writer.Stop();
}

// Load runs before EngineInitialize, and the queue opens only after every step here, so no pass
// starts a task while the engine is still coming up.
void TasksManager::Initialize() {
    EngineInterface& engine = *m_context.m_pEngine;
    Load();
    m_pServices->AuthorizeInFirewall();
    engine.EngineInitialize();
    m_pServices->StartStreamingServer();
    engine.RendezvousSetServer(kRendezvousHost, kRendezvousPort);
    m_writer.Start();
    m_pServices->StartReportThread();
    engine.SwarmManagerStart();
    // Waiting and once-running tasks start at the first pass, once the
    // window has set the maxima from the options.
    m_bQueueOpen = true;
}

void TasksManager::Shutdown() {
    // The flag makes a second call do nothing.
    if (m_bShutDown) return;
    m_bShutDown = true;
    EngineInterface& engine = *m_context.m_pEngine;
    engine.EngineStopAllTasks();
    // Save runs after the engine stops every task and before the tasks are deleted, so it archives
    // them as they are after stopping.
    Save();
    DeleteAllTasks();
    engine.NatConnectorShutdown();
    engine.SwarmManagerStop();
    engine.EngineShutdown();
    m_writer.Stop();
    m_pServices->StopReportThread();
}

void TasksManager::DeleteAllTasks() {
    m_listTasks.clear();
    m_listSeedCandidates.clear();
}

CTask* TasksManager::Append(std::unique_ptr<CTask> task) {
    // Each task gets the shared context (engine, stream registry, clock) before it is listed. The
    // list owns the task, so the returned pointer stays valid until RemoveTask or a deletion of
    // all tasks.
    task->AttachContext(&m_context);
    m_listTasks.push_back(std::move(task));
    return m_listTasks.back().get();
}

CUrlTask* TasksManager::AddUrlTask(const UrlTaskCreateParameter& parameter) {
    // The cast matches because Append returns the pointer of the task just made here.
    return static_cast<CUrlTask*>(Append(std::make_unique<CUrlTask>(parameter)));
}

CBittorrentTask* TasksManager::AddBittorrentTask(const BTTaskCreateParameter& parameter,
                                                 QuarvelTorrentInfo hTorrentInfo) {
    auto task = std::make_unique<CBittorrentTask>(parameter);
    task->m_hTorrentInfo = hTorrentInfo;
    return static_cast<CBittorrentTask*>(Append(std::move(task)));
}

void TasksManager::RemoveTask(CTask* task) {
    // A task that is not listed is ignored. Erasing destroys the task, so every pointer to it
    // dangles afterwards.
    auto it = std::find_if(m_listTasks.begin(), m_listTasks.end(), [&](const auto& p) { return p.get() == task; });
    if (it != m_listTasks.end()) m_listTasks.erase(it);
}

void TasksManager::MoveToEnd(CTask* task) {
    // A task is listed at most once (loading drops repeats), so this is a splice.
    auto it = std::find_if(m_listTasks.begin(), m_listTasks.end(), [&](const auto& p) { return p.get() == task; });
    if (it != m_listTasks.end()) m_listTasks.splice(m_listTasks.end(), m_listTasks, it);
}

void TasksManager::StartTasks(const std::vector<CTask*>& tasks) {
    for (CTask* task : tasks) {
        if (task->IsRunning()) continue;
        // A finished engine task is let go: the queue's start makes a new one.
        if (task->m_hEngineTask != nullptr) task->Stop(false);
        // Joining the queue starts nothing by itself: Schedule decides, so with every place taken
        // the task waits.
        task->m_bQueued = true;
    }
    Schedule();
}

void TasksManager::StopTasks(const std::vector<CTask*>& tasks) {
    // All leave the queue first, so that none is started for a moment by
    // the place another one frees.
    for (CTask* task : tasks) task->m_bQueued = false;
    for (CTask* task : tasks) task->Stop(false);
    Schedule();
}

void TasksManager::SetQueueLimits(const QueueLimits& limits) {
    // A figure out of range becomes its default, for example 0 downloads becomes 3.
    m_queueLimits = CheckedQueueLimits(limits);
    Schedule();
}

void TasksManager::MoveTasks(const std::vector<CTask*>& chosen, const std::list<CTask*>& shown, QueueMove how) {
    std::vector<CTask*> all;
    // List iterators stay valid across splice, so this map still finds each task while the list is
    // rebuilt. Example: list A B C D, shown A C D, chosen D, up: the rows become A D C, the new
    // order is A B D C, and splicing each task to the end in that order leaves the list as A B D
    // C.
    std::unordered_map<CTask*, TaskList::iterator> where;
    for (auto it = m_listTasks.begin(); it != m_listTasks.end(); ++it) {
        all.push_back(it->get());
        where.emplace(it->get(), it);
    }
    // Each task is spliced to the end in its new order: no task is copied.
    for (CTask* task : MoveAmongShown(all, {shown.begin(), shown.end()}, chosen, how))
        m_listTasks.splice(m_listTasks.end(), m_listTasks, where.at(task));
}

void TasksManager::Schedule() {
    // While the queue is closed nothing is scheduled, so limits set then take effect at the first
    // pass after opening.
    if (!m_bQueueOpen) return;
    ScheduleQueue(GetAllTasks(), m_queueLimits);
}

// The list's order is the queue's order, so the result is in the order the tasks would start.
std::list<CTask*> TasksManager::GetQueuedTasks() const {
    std::list<CTask*> out;
    for (auto& task : m_listTasks)
        if (task->IsWaiting()) out.push_back(task.get());
    return out;
}

// A completed task that still runs, such as a seeding torrent, counts in CountRunning but not
// here.
int TasksManager::CountActive() {
    int count = 0;
    for (auto& task : m_listTasks)
        if (task->IsRunning() && !task->IsCompleted()) ++count;
    return count;
}

int TasksManager::CountRunning() {
    int count = 0;
    for (auto& task : m_listTasks)
        if (task->IsRunning()) ++count;
    return count;
}

std::list<CTask*> TasksManager::GetAllTasks() const {
    std::list<CTask*> out;
    for (auto& task : m_listTasks) out.push_back(task.get());
    return out;
}

std::list<CTask*> TasksManager::GetSeedCandidates() const {
    std::list<CTask*> out;
    for (auto& task : m_listSeedCandidates) out.push_back(task.get());
    return out;
}

std::list<CTask*> TasksManager::GetRunningTasks() {
    std::list<CTask*> out;
    for (auto& task : m_listTasks)
        if (task->IsRunning()) out.push_back(task.get());
    return out;
}

std::list<CTask*> TasksManager::GetCompletedTasks() {
    std::list<CTask*> out;
    for (auto& task : m_listTasks)
        if (task->IsCompleted()) out.push_back(task.get());
    return out;
}

std::list<CTask*> TasksManager::GetStoppedTasks() {
    std::list<CTask*> out;
    for (auto& task : m_listTasks)
        if (!task->IsRunning() && !task->IsCompleted() && !task->IsWaiting()) out.push_back(task.get());
    return out;
}

// Each flag is cleared as it is read, so a completion is returned once and an immediate second
// call returns empty.
std::list<CTask*> TasksManager::TakeNewlyCompleted() {
    std::list<CTask*> out;
    for (auto& task : m_listTasks) {
        if (!task->m_bCompletionPending) continue;
        task->m_bCompletionPending = false;
        out.push_back(task.get());
    }
    return out;
}

// Every task's timer runs before the pass, so the pass sees the states updated in this tick.
void TasksManager::TickAll() {
    for (auto& task : m_listTasks) task->OnTimer();
    Schedule();
}

void TasksManager::StopAll() {
    // The tasks stop for the exit and keep their place in the queue: the
    // next run starts them again.
    m_bQueueOpen = false;
    // All are asked first and the list waits once: the engine tasks write out
    // their caches side by side, not one after another.
    std::vector<QuarvelTask> stopping;
    // Only tasks that hand back a handle are waited on, but FinishStop runs for every task.
    for (auto& task : m_listTasks)
        if (QuarvelTask handle = task->BeginStop()) stopping.push_back(handle);
    if (!stopping.empty()) m_context.m_pEngine->TaskWaitIdle(stopping, kStopWaitMs);
    for (auto& task : m_listTasks) task->FinishStop(false);
}

// Being a set, two running tasks with one URL give one entry.
std::set<std::u16string> TasksManager::CollectRunningUrls() {
    std::set<std::u16string> urls;
    for (auto& task : m_listTasks)
        if (task->m_nType == kTaskTypeUrl && task->IsRunning())
            urls.insert(static_cast<CUrlTask&>(*task).m_createParameter.m_strUrl);
    return urls;
}

std::set<std::u16string> TasksManager::CollectAllUrls() {
    std::set<std::u16string> urls;
    for (auto& task : m_listTasks)
        if (task->m_nType == kTaskTypeUrl) urls.insert(static_cast<CUrlTask&>(*task).m_createParameter.m_strUrl);
    return urls;
}

// Works in three steps. Torrent candidates not yet recorded whose save path or source is gone are
// dropped, with one Save if any were. Listed torrents that run record their pair in the other set.
// Then each remaining candidate and each stopped listed torrent whose pair is still unrecorded
// goes to the kept set when it has resume data and both paths exist, and to the other set
// otherwise. Nothing here clears the sets, so a recorded pair stays recorded.
void TasksManager::PruneSeedCandidates() {
    auto exists = [](const std::u16string& path) {
        std::error_code ignored;
        // An error while checking counts as missing, since exists with an error code returns false
        // then.
        return std::filesystem::exists(Utf16ToPath(path), ignored);
    };
    auto pairOf = [](CBittorrentTask& task) { return PathPair(task.GetSavePath(), task.m_createParameter.m_strSource); };
    auto recorded = [this](const PathPair& pair) {
        return m_setSeedPairsKept.count(pair) != 0 || m_setSeedPairsOther.count(pair) != 0;
    };

    std::list<CBittorrentTask*> kept;
    bool removed = false;
    for (auto it = m_listSeedCandidates.begin(); it != m_listSeedCandidates.end();) {
        // Candidates that are not torrents are left in place and never checked.
        if ((*it)->m_nType != kTaskTypeBittorrent) {
            ++it;
            continue;
        }
        auto& task = static_cast<CBittorrentTask&>(**it);
        PathPair pair = pairOf(task);
        // A pair recorded by an earlier call stays without a new check of the disk.
        if (recorded(pair)) {
            ++it;
        } else if (exists(pair.first) && exists(pair.second)) {
            kept.push_back(&task);
            ++it;
        } else {
            it = m_listSeedCandidates.erase(it);
            removed = true;
        }
    }
    if (removed) Save();

    for (auto& task : m_listTasks) {
        if (task->m_nType != kTaskTypeBittorrent) continue;
        auto& bt = static_cast<CBittorrentTask&>(*task);
        // Recording running torrents first means a candidate sharing their pair is skipped in the
        // last step.
        if (bt.IsRunning()) m_setSeedPairsOther.insert(pairOf(bt));
        else kept.push_back(&bt);
    }

    for (CBittorrentTask* task : kept) {
        PathPair pair = pairOf(*task);
        if (recorded(pair)) continue;
        // The first task with a pair decides its set; later ones with that pair are skipped by
        // recorded.
        if (!task->m_downloadInfo.m_strResumeData.empty() && exists(pair.first) && exists(pair.second))
            m_setSeedPairsKept.insert(pair);
        else
            m_setSeedPairsOther.insert(pair);
    }
}

}  // namespace pellago
