#include "model/task_queue.h"

#include <algorithm>
#include <unordered_set>

#include "model/task.h"

namespace pellago {

namespace {

bool InRange(int value) { return value >= 1 && value <= QueueLimits::kMost; }

// A task with an engine task that has ended: completed (a URL download; a
// torrent that completed goes on seeding and still runs), failed, or
// stopped by the engine. A task still starting is not finished.
bool Finished(CTask& task) {
    if (task.IsRunning()) return false;
    TaskState state = task.GetState();
    return state == kTaskCompleted || state == kTaskError || state == kTaskStopped;
}

bool IsTorrent(const CTask& task) { return task.m_nType == kTaskTypeBittorrent; }

}  // namespace

QueueLimits CheckedQueueLimits(QueueLimits limits) {
    if (!InRange(limits.m_nDownloads)) limits.m_nDownloads = QueueLimits::kDefaultDownloads;
    if (!InRange(limits.m_nSeeds)) limits.m_nSeeds = QueueLimits::kDefaultSeeds;
    return limits;
}

void ScheduleQueue(const std::list<CTask*>& order, const QueueLimits& limits) {
    int downloads = 0;
    int seeds = 0;
    std::vector<CTask*> newSeeds;
    // What runs now, and what has ended since the last pass.
    for (CTask* task : order) {
        if (task->m_hEngineTask == nullptr) {
            task->m_bSeedPlace = false;
            continue;
        }
        if (Finished(*task)) {
            task->m_bQueued = false;
            task->m_bSeedPlace = false;
            continue;
        }
        if (task->m_bSeedPlace) {
            ++seeds;
        } else if (!IsTorrent(*task) || !task->IsCompleted()) {
            ++downloads;
        } else if (!task->m_bQueued) {
            // Started outside the queue (the player): it counts, never waits.
            task->m_bSeedPlace = true;
            ++seeds;
        } else {
            newSeeds.push_back(task);
        }
    }
    // Torrents that completed their download since the last pass.
    for (CTask* task : newSeeds) {
        if (seeds < limits.m_nSeeds) {
            task->m_bSeedPlace = true;
            ++seeds;
        } else {
            task->Stop(false);  // still queued: it waits for a seeding place
        }
    }
    // Waiting tasks, in the list's order.
    for (CTask* task : order) {
        if (!task->IsWaiting()) continue;
        // A torrent's stored progress says whether it would seed.
        const bool seed = IsTorrent(*task) && task->m_bCompleted;
        int& running = seed ? seeds : downloads;
        if (running >= (seed ? limits.m_nSeeds : limits.m_nDownloads)) continue;
        task->Start(0);
        if (task->m_hEngineTask == nullptr) {
            // The engine refused it (a checksum it cannot check, a torrent
            // file gone): it fails now rather than at every pass.
            task->m_bQueued = false;
            continue;
        }
        task->m_bSeedPlace = seed;
        ++running;
    }
}

std::vector<CTask*> MoveAmongShown(const std::vector<CTask*>& all, const std::vector<CTask*>& shown,
                                   const std::vector<CTask*>& chosen, QueueMove how) {
    const std::unordered_set<CTask*> isShown(shown.begin(), shown.end());
    const std::unordered_set<CTask*> isChosen(chosen.begin(), chosen.end());
    auto picked = [&](CTask* task) { return isChosen.count(task) != 0; };
    // The shown rows in the list's order: the places they trade.
    std::vector<CTask*> rows;
    for (CTask* task : all)
        if (isShown.count(task) != 0) rows.push_back(task);
    switch (how) {
    case QueueMove::kTop: std::stable_partition(rows.begin(), rows.end(), picked); break;
    case QueueMove::kBottom:
        std::stable_partition(rows.begin(), rows.end(), [&](CTask* task) { return !picked(task); });
        break;
    case QueueMove::kUp:
        // A block of chosen rows passes the row above it as a whole.
        for (size_t i = 1; i < rows.size(); ++i)
            if (picked(rows[i]) && !picked(rows[i - 1])) std::swap(rows[i - 1], rows[i]);
        break;
    case QueueMove::kDown:
        for (size_t i = rows.size(); i-- > 1;)
            if (picked(rows[i - 1]) && !picked(rows[i])) std::swap(rows[i - 1], rows[i]);
        break;
    }
    std::vector<CTask*> out;
    out.reserve(all.size());
    auto next = rows.begin();
    for (CTask* task : all) out.push_back(isShown.count(task) != 0 ? *next++ : task);
    return out;
}

bool CanMoveAmongShown(const std::vector<CTask*>& shown, const std::vector<CTask*>& chosen, QueueMove how) {
    auto picked = [&](CTask* task) { return std::find(chosen.begin(), chosen.end(), task) != chosen.end(); };
    auto passes = [&](auto begin, auto end) {
        bool other = false;  // a row that is not chosen was seen
        for (auto it = begin; it != end; ++it) {
            if (!picked(*it)) other = true;
            else if (other) return true;
        }
        return false;
    };
    if (how == QueueMove::kUp || how == QueueMove::kTop) return passes(shown.begin(), shown.end());
    return passes(shown.rbegin(), shown.rend());
}

}  // namespace pellago
