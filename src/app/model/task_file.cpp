// The task file: a text archive of the task list. What is written, in what
// order and with which class versions is fixed by the files users have.
#include <algorithm>
#include <locale>
#include <sstream>
#include <unordered_set>

#include <boost/serialization/base_object.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/list.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/version.hpp>

#include "model/file_util.h"
#include "model/task_archive.h"
#include "model/tasks_manager.h"

namespace pellago {
// The two lists as the task file holds them. Written in place of the task
// list itself, with the same class version, so the text is the same.
struct StoredTaskLists {
    const std::list<CTask*>* m_pTasks;
    const std::list<CTask*>* m_pSeeds;
};
}  // namespace pellago

// Version 0 files have no second list.
BOOST_CLASS_VERSION(pellago::TasksManager, 1)
// Version 0 task records have no queue flag: their tasks load out of the queue.
BOOST_CLASS_VERSION(pellago::CTask, 1)
BOOST_CLASS_VERSION(pellago::StoredTaskLists, 1)
BOOST_SERIALIZATION_SPLIT_FREE(pellago::StoredTaskLists)
// Version 0 URL records have no checksum, versions 0 and 1 no limits of
// their own; version 0 torrent records have none either.
BOOST_CLASS_VERSION(pellago::UrlTaskCreateParameter, 2)
BOOST_CLASS_VERSION(pellago::BTTaskCreateParameter, 1)
BOOST_SERIALIZATION_SPLIT_FREE(pellago::CUrlTask)
BOOST_SERIALIZATION_SPLIT_FREE(pellago::CBittorrentTask)

namespace boost::serialization {

template <class Archive>
void serialize(Archive& ar, pellago::CTask& task, unsigned version) {
    ar & task.m_nType;
    ar & task.m_bCompleted;
    if (version >= 1) ar & task.m_bQueued;
    else task.m_bQueued = false;
}

template <class Archive>
void serialize(Archive& ar, pellago::UrlTaskCreateParameter& p, unsigned version) {
    ar & p.m_strUrl & p.m_strFileName & p.m_strSaveFolder & p.m_strReferer & p.m_strUserName & p.m_strPassword;
    ar & p.m_nConnections & p.m_strCookie & p.m_strPostData & p.m_nMethod;
    if (version >= 1) ar & p.m_strChecksum;
    if (version >= 2) ar & p.m_limits.m_nDownload & p.m_limits.m_nUpload;
}

template <class Archive>
void serialize(Archive& ar, pellago::UrlTaskDownloadInfo& d, unsigned) {
    ar & d.m_nErrorCode & d.m_strEngineFileName & d.m_strTempFilePath & d.m_strResumeData;
    ar & d.m_nTotalSize & d.m_nDownloaded;
}

template <class Archive>
void serialize(Archive& ar, pellago::BTTaskCreateParameter& p, unsigned version) {
    ar & p.m_strSource & p.m_strSaveFolder & p.m_strName;
    ar & p.m_deqExtraTrackers & p.m_setSelectedFiles & p.m_deqFileSizes;
    if (version >= 1) ar & p.m_limits.m_nDownload & p.m_limits.m_nUpload;
}

template <class Archive>
void serialize(Archive& ar, pellago::BTTaskDownloadInfo& d, unsigned) {
    ar & d.m_nErrorCode & d.m_nReserved1 & d.m_nReserved2 & d.m_nReserved3;
    ar & d.m_strTorrentName & d.m_strResumeData & d.m_deqFileDownloaded;
}

template <class Archive>
void save(Archive& ar, const pellago::CUrlTask& task, unsigned) {
    ar << base_object<pellago::CTask>(task);
    const int state = pellago::StoredState(task.m_nState);
    ar << state;
    ar << task.m_createParameter << task.m_downloadInfo;
}

template <class Archive>
void load(Archive& ar, pellago::CUrlTask& task, unsigned) {
    ar >> base_object<pellago::CTask>(task);
    ar >> task.m_nState >> task.m_createParameter >> task.m_downloadInfo;
}

template <class Archive>
void save(Archive& ar, const pellago::CBittorrentTask& task, unsigned) {
    ar << base_object<pellago::CTask>(task);
    const int state = pellago::StoredState(task.m_nState);
    ar << state;
    ar << task.m_createParameter << task.m_downloadInfo;
}

template <class Archive>
void load(Archive& ar, pellago::CBittorrentTask& task, unsigned) {
    ar >> base_object<pellago::CTask>(task);
    ar >> task.m_nState >> task.m_createParameter >> task.m_downloadInfo;
}

template <class Archive>
void save(Archive& ar, const pellago::StoredTaskLists& lists, unsigned) {
    // The order of registration is what identifies the classes in the file.
    ar.template register_type<pellago::CUrlTask>();
    ar.template register_type<pellago::CBittorrentTask>();
    ar << *lists.m_pTasks << *lists.m_pSeeds;
}

template <class Archive>
void load(Archive&, pellago::StoredTaskLists&, unsigned) {}

}  // namespace boost::serialization

namespace pellago {

// ---- detached copies for writing off the user-interface thread ----
// They hold exactly what the serialize functions above write: a field added
// there must be added here too (the stored structs compare whole).

namespace {

template <class T>
std::unique_ptr<CTask> CloneOf(const T& task) {
    auto copy = std::make_unique<T>();
    copy->m_nType = task.m_nType;
    copy->m_bCompleted = task.m_bCompleted;
    copy->m_bQueued = task.m_bQueued;
    copy->m_nState = StoredState(task.m_nState);
    copy->m_createParameter = task.m_createParameter;
    copy->m_downloadInfo = task.m_downloadInfo;
    return copy;
}

template <class T>
bool StoredMatches(const T& task, const CTask& stored) {
    const auto* copy = dynamic_cast<const T*>(&stored);
    return copy != nullptr && copy->m_nType == task.m_nType && copy->m_bCompleted == task.m_bCompleted &&
           copy->m_bQueued == task.m_bQueued &&
           copy->m_nState == StoredState(task.m_nState) && copy->m_createParameter == task.m_createParameter &&
           copy->m_downloadInfo == task.m_downloadInfo;
}

}  // namespace

std::unique_ptr<CTask> CUrlTask::CloneStored() const { return CloneOf(*this); }
bool CUrlTask::StoredEquals(const CTask& stored) const { return StoredMatches(*this, stored); }
std::unique_ptr<CTask> CBittorrentTask::CloneStored() const { return CloneOf(*this); }
bool CBittorrentTask::StoredEquals(const CTask& stored) const { return StoredMatches(*this, stored); }

namespace {

// Deletes what a failed load produced; a task may be listed twice there.
void DeleteLoaded(std::list<CTask*>& tasks, std::list<CTask*>& seeds) {
    std::unordered_set<CTask*> seen;
    for (auto* list : {&tasks, &seeds})
        for (CTask* task : *list)
            if (task != nullptr && seen.insert(task).second) delete task;
    tasks.clear();
    seeds.clear();
}

}  // namespace

template <class Archive>
void TasksManager::serialize(Archive& ar, unsigned version) {
    boost::serialization::split_member(ar, *this, version);
}

template <class Archive>
void TasksManager::save(Archive& ar, unsigned) const {
    // The order of registration is what identifies the classes in the file.
    ar.template register_type<CUrlTask>();
    ar.template register_type<CBittorrentTask>();
    std::list<CTask*> tasks, seeds;
    for (auto& task : m_listTasks) tasks.push_back(task.get());
    for (auto& task : m_listSeedCandidates) seeds.push_back(task.get());
    const std::list<CTask*>& constTasks = tasks;
    const std::list<CTask*>& constSeeds = seeds;
    ar << constTasks << constSeeds;
}

template <class Archive>
void TasksManager::load(Archive& ar, unsigned version) {
    ar.template register_type<CUrlTask>();
    ar.template register_type<CBittorrentTask>();
    std::list<CTask*> tasks, seeds;
    try {
        ar >> tasks;
        if (version >= 1) ar >> seeds;
    } catch (...) {
        DeleteLoaded(tasks, seeds);
        throw;
    }
    Adopt(tasks, seeds);
}

void TasksManager::Adopt(std::list<CTask*>& tasks, std::list<CTask*>& seeds) {
    // A file may name one object twice (or a null pointer); owning each once
    // keeps removal and deletion safe. The stored kind is redundant with the
    // class and is what callers cast by, so the class decides.
    std::unordered_set<CTask*> seen;
    DeleteAllTasks();
    for (auto [from, to] : {std::pair{&tasks, &m_listTasks}, std::pair{&seeds, &m_listSeedCandidates}}) {
        for (CTask* task : *from) {
            if (task == nullptr || !seen.insert(task).second) continue;
            task->AttachContext(&m_context);
            task->m_nType = dynamic_cast<CBittorrentTask*>(task) != nullptr ? kTaskTypeBittorrent : kTaskTypeUrl;
            to->emplace_back(task);
        }
        from->clear();
    }
}

namespace {

// Bytes reserved beyond the last size for a list that grew since.
constexpr size_t kArchiveHeadroom = 4096;

std::string ArchiveText(const std::list<CTask*>& tasks, const std::list<CTask*>& seeds, size_t expected) {
    // The text rarely changes size between saves; room for it up front
    // spares the stream its regrowth copies.
    std::string buffer;
    buffer.reserve(expected + expected / 8 + kArchiveHeadroom);
    std::ostringstream stream(std::move(buffer));
    stream.imbue(std::locale::classic());
    {
        TaskTextOArchive archive(stream);
        const StoredTaskLists lists{&tasks, &seeds};
        archive << lists;
    }  // the archive ends its text when it closes
    return std::move(stream).str();
}

// Brings `stored` in line with `live`, copying only the tasks whose stored
// form changed; true when anything did.
bool RefreshStored(const std::list<std::unique_ptr<CTask>>& live, std::vector<StoredTask>& stored) {
    bool changed = live.size() != stored.size();
    stored.resize(live.size());
    size_t i = 0;
    for (const auto& task : live) {
        StoredTask& entry = stored[i++];
        if (entry.m_pLive == task.get() && entry.m_pCopy && task->StoredEquals(*entry.m_pCopy)) continue;
        entry.m_pLive = task.get();
        entry.m_pCopy = task->CloneStored();
        changed = true;
    }
    return changed;
}

std::list<CTask*> PointersOf(const std::vector<StoredTask>& stored) {
    std::list<CTask*> pointers;
    for (const StoredTask& entry : stored) pointers.push_back(entry.m_pCopy.get());
    return pointers;
}

}  // namespace

std::string TasksManager::SerializeToString() const {
    std::list<CTask*> tasks, seeds;
    for (auto& task : m_listTasks) tasks.push_back(task.get());
    for (auto& task : m_listSeedCandidates) seeds.push_back(task.get());
    return ArchiveText(tasks, seeds, m_nLoadedSize);
}

void TasksManager::Save() {
    // Only tasks whose stored form changed are copied; an unchanged list
    // costs a comparison per task and no text at all. The text is made and
    // compared on the writer's thread, so a long list never holds up the
    // window's timer.
    bool changed = RefreshStored(m_listTasks, m_storedTasks);
    changed = RefreshStored(m_listSeedCandidates, m_storedSeeds) || changed;
    // The first save writes the file even for an empty list.
    if (!changed && m_bSaved) return;
    m_bSaved = true;
    TaskFileJob job{m_pathTaskFile, {}, true, FileAccess::kOwnerOnly, {}};  // may carry passwords and cookies
    job.m_produce = [tasks = m_storedTasks, seeds = m_storedSeeds, last = m_pLastSaved,
                     expected = m_nLoadedSize](std::string& text) {
        text = ArchiveText(PointersOf(tasks), PointersOf(seeds), std::max(last->size(), expected));
        if (text == *last) return false;
        *last = text;
        return true;
    };
    m_writer.Post(std::move(job));
}

bool TasksManager::LoadFrom(const std::filesystem::path& path) {
    std::optional<std::string> bytes = ReadWholeFile(path);
    if (!bytes) return false;
    try {
        std::istringstream stream(std::move(*bytes));
        stream.imbue(std::locale::classic());
        TaskTextIArchive archive(stream);
        archive >> *this;
        m_nLoadedSize = stream.view().size();
        return true;
    } catch (...) {
        DeleteAllTasks();
        return false;
    }
}

bool TasksManager::Load() {
    DeleteAllTasks();
    std::filesystem::path backup = m_pathTaskFile;
    backup += ".bak";
    return LoadFrom(m_pathTaskFile) || LoadFrom(backup);
}

}  // namespace pellago
