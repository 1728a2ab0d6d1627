/*
 * Runs one torrent download through the engine interface. Start builds an engine task from the
 * stored .torrent, resume record, content folder, extra trackers and file selection, and keeps its
 * handle in m_hEngineTask. While that handle is set, OnTimer polls per-file byte counts, state,
 * name, resume record and check progress into m_downloadInfo, so the stored fields stay current
 * once the handle is gone. Completion is judged from the stored per-file counts against the sizes
 * in the create parameter. GetState stamps the time when it first sees completion, and OnTimer
 * stops the task once seeding has lasted kSeedingSeconds.
 */
#include "model/bittorrent_task.h"

#include <filesystem>
#include <system_error>

#include "model/text_convert.h"

namespace pellago {

// Delegates to the default constructor so the task type is set. It then makes the per-file
// downloaded counts one zero per torrent file, so index i of both deques names the same file.
CBittorrentTask::CBittorrentTask(const BTTaskCreateParameter& parameter) : CBittorrentTask() {
    m_createParameter = parameter;
    m_downloadInfo.m_deqFileDownloaded.assign(parameter.m_deqFileSizes.size(), 0);
}

CBittorrentTask::~CBittorrentTask() {
    // Unregisters only if OnTimer registered the task and a stream manager is still in the
    // context. The torrent info handle is set only if GetInfoHashText loaded it.
    if (m_bStreamRegistered && Context().m_pStreams != nullptr) Context().m_pStreams->Unregister(this);
    if (m_hTorrentInfo != nullptr) Engine().TorrentInfoDelete(m_hTorrentInfo);
}

bool CBittorrentTask::Start(int nFlag) {
    EngineInterface& engine = Engine();
    // Any engine task still held is released before a new one is made, since m_hEngineTask is
    // overwritten below.
    if (m_hEngineTask != nullptr) ReleaseEngineTask(true);

    const BTTaskCreateParameter& p = m_createParameter;
    // A null result skips all setup below, and the task keeps no engine handle; completion is
    // still judged from the stored counts.
    QuarvelTask task = engine.TaskCreateFromTorrent(p.m_strSource);
    if (task != nullptr) {
        // The resume record is handed over before TaskStart so earlier progress can be used; an
        // empty record is not passed at all.
        if (!m_downloadInfo.m_strResumeData.empty()) engine.TaskSetResumeData(task, m_downloadInfo.m_strResumeData);
        // The content folder is the save folder plus the torrent's name, the same path GetSavePath
        // reports. For example, "/home/u/Downloads" and "Movie" give "/home/u/Downloads/Movie".
        engine.TaskSetBtDirectory(task, WithTrailingSlash(p.m_strSaveFolder) + p.m_strName);
        for (const std::u16string& tracker : p.m_deqExtraTrackers) {
            // Each extra tracker becomes a temporary data source, which is deleted right after it
            // is added to the task.
            QuarvelDataSource source = engine.DataSourceCreate(tracker);
            engine.TaskAddBtDataSource(task, source);
            engine.DataSourceDelete(source);
        }
        // The engine's selection is cleared, then each stored index is selected with 1. An empty
        // set therefore leaves no file selected.
        engine.TaskClearFileSelection(task);
        for (int index : p.m_setSelectedFiles) engine.TaskSelectFile(task, index, 1);
        ApplySpeedLimits(task);
        m_hEngineTask = task;
        engine.TaskSetBtOption(task, nFlag);
        engine.TaskStart(task);
        // Read at once: the row of a task that has just started checking
        // a large folder shows that, not a speed of nothing.
        m_nCheckPermille = engine.TaskGetCheckProgress(task);
    }
    // Recomputed from the stored per-file counts, not the engine, so a task whose selected files
    // were already full is complete at once. The pending flag is cleared because only GetState
    // sets it, when completion is first observed during a run.
    m_bCompleted = AllSelectedFilesComplete();
    m_bCompletionPending = false;
    return m_bCompleted;
}

void CBittorrentTask::Stop(bool bReleaseNow) {
    if (m_hEngineTask == nullptr) return;
    int engineState = Engine().TaskGetState(m_hEngineTask);
    // Engine states completed and seeding both become kTaskCompleted, and any other state becomes
    // kTaskStopped. The state is read before the handle is released, because afterwards GetState
    // answers only from m_nState.
    m_nState = engineState == kTaskCompleted || engineState == kTaskSeeding ? kTaskCompleted : kTaskStopped;
    ReleaseEngineTask(bReleaseNow);
}

int CBittorrentTask::SetStreamingMode(int nOn) {
    // Returns 0 when there is no engine task to change, and 1 when the option was passed on.
    if (m_hEngineTask == nullptr) return 0;
    Engine().TaskSetBtOption(m_hEngineTask, nOn);
    return 1;
}

// GetSavePath with a trailing separator added.
std::u16string CBittorrentTask::GetFullPath() { return WithTrailingSlash(GetSavePath()); }

std::u16string CBittorrentTask::GetSavePath() {
    return WithTrailingSlash(m_createParameter.m_strSaveFolder) + m_createParameter.m_strName;
}

// The list asks every row for its name every second: the name comes from
// the .torrent and does not change while an engine task runs it, so each
// engine task is asked once (handles are never reused), and the resume
// record is left to the timer.
std::u16string CBittorrentTask::GetName() {
    if (m_hEngineTask != nullptr && m_hNamedBy != m_hEngineTask) {
        std::u16string name = Engine().TaskGetBtName(m_hEngineTask);
        // An empty answer leaves m_hNamedBy unchanged, so the next call asks the same engine task
        // again.
        if (!name.empty()) {
            m_downloadInfo.m_strTorrentName = std::move(name);
            m_hNamedBy = m_hEngineTask;
        }
    }
    return m_downloadInfo.m_strTorrentName;
}

void CBittorrentTask::RefreshDownloadInfo() {
    if (m_hEngineTask == nullptr) return;
    GetName();
    std::string resume = Engine().TaskGetResumeData(m_hEngineTask);
    // An empty answer keeps the last stored record, so a poll that returns nothing cannot wipe
    // saved progress.
    if (!resume.empty()) m_downloadInfo.m_strResumeData = std::move(resume);  // as for URL tasks
}

int64_t CBittorrentTask::GetTotalSize() {
    // Sums the sizes of the selected files only, skipping indexes outside the size list. For
    // example, sizes {100, 200, 300} with selection {0, 2, 7} give 400.
    int64_t total = 0;
    for (int index : m_createParameter.m_setSelectedFiles)
        if (IsFileIndex(index)) total += m_createParameter.m_deqFileSizes[static_cast<size_t>(index)];
    return total;
}

int64_t CBittorrentTask::GetDownloadedBytes() {
    std::deque<int64_t>& done = m_downloadInfo.m_deqFileDownloaded;
    // Pads the counts with zeros to the size list's length, so every index read below exists even
    // for a record stored with fewer entries.
    done.resize(m_createParameter.m_deqFileSizes.size(), 0);
    if (m_hEngineTask != nullptr) {
        for (size_t i = 0; i < done.size(); ++i) {
            // -1 means the engine does not know; keep what was stored.
            int64_t value = Engine().TaskGetFileDownloadedSize(m_hEngineTask, static_cast<int32_t>(i));
            if (value >= 0) done[i] = value;
        }
        // With a live task the engine's own total is returned; the loop above only refreshes the
        // stored per-file counts for later use.
        return Engine().TaskGetDownloadedSize(m_hEngineTask);
    }
    // Without an engine task the total is rebuilt from the stored counts of the selected files, so
    // a stopped task still shows its progress.
    int64_t total = 0;
    for (int index : m_createParameter.m_setSelectedFiles)
        if (IsFileIndex(index)) total += done[static_cast<size_t>(index)];
    return total;
}

void CBittorrentTask::DeleteFiles() {
    // The name comes from the torrent: an empty one would make the content
    // path the whole save folder, and a separator or ".." would leave it.
    if (m_createParameter.m_strSaveFolder.empty() || !IsPlainFileName(m_createParameter.m_strName)) return;
    // Removal errors are collected here and not reported to the caller.
    std::error_code ignored;
    std::filesystem::remove_all(Utf16ToPath(GetFullPath()), ignored);
}

std::u16string CBittorrentTask::GetInfoHashText() {
    // Loaded on first use and kept until the destructor deletes it. A failed load leaves the
    // handle null, so the next call tries again.
    if (m_hTorrentInfo == nullptr) m_hTorrentInfo = Engine().TorrentInfoLoad(m_createParameter.m_strSource);
    if (m_hTorrentInfo == nullptr) return {};
    return Utf8ToUtf16(Engine().TorrentInfoGetInfoHash(m_hTorrentInfo));
}

bool CBittorrentTask::IsRunning() {
    if (m_hEngineTask == nullptr) return false;
    TaskState state = GetState();
    // New, error and stopped count as not running; every other state, seeding included, counts as
    // running.
    return state != kTaskNew && state != kTaskError && state != kTaskStopped;
}

bool CBittorrentTask::IsCompleted() {
    TaskState state = GetState();
    return state == kTaskCompleted || state == kTaskSeeding;
}

TaskState CBittorrentTask::GetState() {
    // Without a handle, the last state seen by Stop or by the last poll is returned.
    if (m_hEngineTask == nullptr) return m_nState;
    m_nState = Engine().TaskGetState(m_hEngineTask);
    if (m_nState == kTaskError) m_downloadInfo.m_nErrorCode = Engine().TaskGetErrorCode(m_hEngineTask);
    // Completion is recorded once, and only when the stored per-file counts also match the sizes.
    // That needs GetDownloadedBytes to have refreshed them, which OnTimer does first.
    // m_tCompletedAt starts the seeding clock.
    if ((m_nState == kTaskCompleted || m_nState == kTaskSeeding) && !m_bCompleted && AllSelectedFilesComplete()) {
        m_bCompleted = true;
        m_bCompletionPending = true;
        m_tCompletedAt = Context().Now();
    }
    return m_nState;
}

int CBittorrentTask::GetErrorCode() {
    // The last code read is kept, so it is still returned after the handle is released.
    if (m_hEngineTask != nullptr) m_downloadInfo.m_nErrorCode = Engine().TaskGetErrorCode(m_hEngineTask);
    return m_downloadInfo.m_nErrorCode;
}

std::string CBittorrentTask::GetPeersJson() {
    return m_hEngineTask != nullptr ? Engine().TaskGetPeersJson(m_hEngineTask) : std::string();
}

void CBittorrentTask::OnTimer() {
    if (m_hEngineTask != nullptr) {  // see CUrlTask::OnTimer
        // Byte counts are refreshed before GetState, so its completion check reads this tick's
        // per-file counts.
        GetDownloadedBytes();
        GetState();
        RefreshDownloadInfo();
        m_nCheckPermille = Engine().TaskGetCheckProgress(m_hEngineTask);
    }
    // Seeding is timed from m_tCompletedAt. For example, completion seen at 1000 s stops the task
    // at the first tick at or after 2800 s.
    if (m_tCompletedAt != 0 && Context().Now() - m_tCompletedAt >= kSeedingSeconds && m_hEngineTask != nullptr) {
        m_bQueued = false;  // done: its seeding place goes to the next in the queue
        Stop(false);
    }
    // Registration happens once, at the first tick that finds a stream manager; the destructor
    // undoes it.
    if (!m_bStreamRegistered && Context().m_pStreams != nullptr) {
        Context().m_pStreams->Register(this, m_createParameter.m_deqFileSizes);
        m_bStreamRegistered = true;
    }
    DeleteRetiredEngineTasks();
}

bool CBittorrentTask::SetSelectedFiles(const std::set<int>& setFiles) {
    // An identical set changes nothing and returns false, so the caller skips saving.
    if (setFiles == m_createParameter.m_setSelectedFiles) return false;
    m_createParameter.m_setSelectedFiles = setFiles;
    // With no engine task, the new set is only stored and is applied by the next Start. An empty
    // set is stored but not sent to a running engine task, which keeps its previous selection.
    if (m_hEngineTask != nullptr && !setFiles.empty()) {
        // Recomputed for the new selection; for example, adding an unfinished file turns
        // m_bCompleted false.
        m_bCompleted = AllSelectedFilesComplete();
        m_bCompletionPending = false;
        Engine().TaskClearFileSelection(m_hEngineTask);
        for (int index : setFiles) Engine().TaskSelectFile(m_hEngineTask, index, 1);
    }
    return true;
}

// Indexes past the size list are ignored, and an empty selection gives true. A selected file whose
// stored count is missing or differs from its size gives false.
bool CBittorrentTask::AllSelectedFilesComplete() const {
    const std::deque<int64_t>& done = m_downloadInfo.m_deqFileDownloaded;
    for (int index : m_createParameter.m_setSelectedFiles) {
        if (!IsFileIndex(index)) continue;  // no such file: nothing to wait for
        auto i = static_cast<size_t>(index);
        if (i >= done.size() || done[i] != m_createParameter.m_deqFileSizes[i]) return false;
    }
    return true;
}

}  // namespace pellago
