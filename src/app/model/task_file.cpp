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

// Version 0 files have no second list.
BOOST_CLASS_VERSION(pellago::TasksManager, 1)
BOOST_SERIALIZATION_SPLIT_FREE(pellago::CUrlTask)
BOOST_SERIALIZATION_SPLIT_FREE(pellago::CBittorrentTask)

namespace boost::serialization {

template <class Archive>
void serialize(Archive& ar, pellago::CTask& task, unsigned) {
    ar & task.m_nType;
    ar & task.m_bCompleted;
}

template <class Archive>
void serialize(Archive& ar, pellago::UrlTaskCreateParameter& p, unsigned) {
    ar & p.m_strUrl & p.m_strFileName & p.m_strSaveFolder & p.m_strReferer & p.m_strUserName & p.m_strPassword;
    ar & p.m_nConnections & p.m_strCookie & p.m_strPostData & p.m_nMethod;
}

template <class Archive>
void serialize(Archive& ar, pellago::UrlTaskDownloadInfo& d, unsigned) {
    ar & d.m_nErrorCode & d.m_strEngineFileName & d.m_strTempFilePath & d.m_strResumeData;
    ar & d.m_nTotalSize & d.m_nDownloaded;
}

template <class Archive>
void serialize(Archive& ar, pellago::BTTaskCreateParameter& p, unsigned) {
    ar & p.m_strSource & p.m_strSaveFolder & p.m_strName;
    ar & p.m_deqExtraTrackers & p.m_setSelectedFiles & p.m_deqFileSizes;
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

}  // namespace boost::serialization

namespace pellago {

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

std::string TasksManager::SerializeToString() const {
    // The text rarely changes size between saves; room for it up front
    // spares the stream its regrowth copies.
    std::string buffer;
    size_t expected = std::max(m_strLastSaved.size(), m_nLoadedSize);
    buffer.reserve(expected + expected / 8 + 4096);
    std::ostringstream stream(std::move(buffer));
    stream.imbue(std::locale::classic());
    {
        TaskTextOArchive archive(stream);
        archive << *this;
    }  // the archive ends its text when it closes
    return std::move(stream).str();
}

void TasksManager::Save() {
    std::string text = SerializeToString();
    if (text == m_strLastSaved) return;
    m_strLastSaved = std::move(text);
    // The file may carry download passwords and cookies.
    m_writer.Post(TaskFileJob{m_pathTaskFile, m_strLastSaved, true, FileAccess::kOwnerOnly});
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
