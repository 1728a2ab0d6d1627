#pragma once
// The download queue: how many tasks run at once and which waiting task
// starts next. Its order is the task list's own order (which the task file
// has always kept), so the queue holds no list of its own: a task's place
// in the queue is its row in the list.
#include <list>
#include <vector>

namespace pellago {

class CTask;

struct QueueLimits {
    static constexpr int kDefaultDownloads = 3;
    static constexpr int kDefaultSeeds = 5;
    static constexpr int kMost = 1000;  // the settings page's upper bound

    int m_nDownloads = kDefaultDownloads;  // tasks fetching data, at least 1
    int m_nSeeds = kDefaultSeeds;  // complete torrents seeding, at least 1

    bool operator==(const QueueLimits&) const = default;
};

// Both figures within [1, kMost]; a figure out of range (a damaged options
// file) becomes its default.
QueueLimits CheckedQueueLimits(QueueLimits limits);

// One pass of the queue over the list, in list order:
// - a queued task whose engine task completed, failed or stopped leaves
//   the queue, which frees its place;
// - a torrent that completed since the last pass takes a seeding place, or
//   stops and waits in the queue for one when all are taken;
// - waiting tasks start, in order, while a place of their kind is free (a
//   torrent with every chosen file complete needs a seeding place, any
//   other task a download place); one that cannot start leaves the queue.
// Running tasks count whether or not the queue started them. Nothing
// running is stopped to honour a lower maximum: it applies as tasks end.
void ScheduleQueue(const std::list<CTask*>& order, const QueueLimits& limits);

enum class QueueMove { kUp, kDown, kTop, kBottom };

// The list `all` after moving the `chosen` tasks among the `shown` ones (a
// category's rows): one row up or down past the next shown task that is
// not chosen, or to the top or bottom of the shown rows. Shown tasks trade
// places among themselves only; a task not shown keeps its place.
std::vector<CTask*> MoveAmongShown(const std::vector<CTask*>& all, const std::vector<CTask*>& shown,
                                   const std::vector<CTask*>& chosen, QueueMove how);
// Whether that move would change anything: a chosen row has a row that is
// not chosen above it (up, top) or below it (down, bottom).
bool CanMoveAmongShown(const std::vector<CTask*>& shown, const std::vector<CTask*>& chosen, QueueMove how);

}  // namespace pellago
