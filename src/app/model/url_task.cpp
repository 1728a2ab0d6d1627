#include "model/url_task.h"

#include <filesystem>
#include <system_error>

#include "model/text_convert.h"

namespace pellago {

bool CUrlTask::Start(int) {
    m_nSizeRestarts = 0;
    return StartEngineTask();
}

bool CUrlTask::StartEngineTask() {
    EngineInterface& engine = Engine();
    if (m_hEngineTask != nullptr) ReleaseEngineTask(false);

    const UrlTaskCreateParameter& p = m_createParameter;
    QuarvelDataSource source = engine.DataSourceCreate(p.m_strUrl);
    if (!p.m_strReferer.empty()) engine.DataSourceSetReferer(source, p.m_strReferer);
    if (!p.m_strUserName.empty()) engine.DataSourceSetUserName(source, p.m_strUserName);
    if (!p.m_strPassword.empty()) engine.DataSourceSetPassword(source, p.m_strPassword);
    if (!p.m_strCookie.empty()) engine.DataSourceSetCookie(source, p.m_strCookie);
    if (!p.m_strPostData.empty()) engine.DataSourceSetPostData(source, p.m_strPostData);
    engine.DataSourceSetMethod(source, p.m_nMethod);

    QuarvelTask task = engine.TaskCreate(source);
    if (task != nullptr) {
        if (!p.m_strFileName.empty()) engine.TaskSetFileName(task, p.m_strFileName);
        if (!p.m_strSaveFolder.empty()) engine.TaskSetSaveDirectory(task, p.m_strSaveFolder);
        engine.TaskAddDataSource(task, source);
        engine.TaskSetMaxConnections(task, p.m_nConnections);
    }
    engine.DataSourceDelete(source);
    if (task == nullptr) return false;  // the engine is not started
    m_strErrorText.clear();
    if (!p.m_strChecksum.empty() && engine.TaskSetChecksum(task, p.m_strChecksum) != 0) {
        // Not a digest the engine can check: the task fails at once rather
        // than completing unverified.
        engine.TaskDelete(task);
        m_nState = kTaskError;
        m_downloadInfo.m_nErrorCode = QUARVEL_ERROR_INVALID_CHECKSUM;
        return false;
    }

    if (!m_downloadInfo.m_strResumeData.empty()) {
        // A record the engine refuses (damaged, or cut short by an older
        // version) is worthless: the task starts afresh rather than failing
        // on it at every start.
        if (engine.TaskSetResumeData(task, m_downloadInfo.m_strResumeData) != 0)
            m_downloadInfo.m_strResumeData.clear();
        engine.TaskSetMaxConnections(task, p.m_nConnections);
    }
    ApplySpeedLimits(task);
    m_hEngineTask = task;
    engine.TaskStart(task);
    m_bCompleted = false;
    m_bCompletionPending = false;
    return true;
}

void CUrlTask::Stop(bool bReleaseNow) {
    if (QuarvelTask stopping = BeginStop()) Engine().TaskWaitIdle({stopping}, kStopWaitMs);
    FinishStop(bReleaseNow);
}

QuarvelTask CUrlTask::BeginStop() {
    if (m_hEngineTask == nullptr) return nullptr;
    Engine().TaskStop(m_hEngineTask);
    return m_hEngineTask;
}

void CUrlTask::FinishStop(bool bReleaseNow) {
    if (m_hEngineTask == nullptr) return;
    // A completion or failure that was under way when the stop came has the
    // last word; anything else is stopped.
    int engineState = Engine().TaskGetState(m_hEngineTask);
    if (engineState == kTaskCompleted || engineState == kTaskError) GetState();
    if (m_nState != kTaskCompleted && m_nState != kTaskError) m_nState = kTaskStopped;
    // A stopped engine task has written out its cache: only its record from
    // now covers that.
    RefreshDownloadInfo();
    GetDownloadedBytes();
    ReleaseEngineTask(bReleaseNow, false);
}

int CUrlTask::SetStreamingMode(int) { return 0; }

std::u16string CUrlTask::GetFullPath() { return WithTrailingSlash(GetSavePath()) + GetName(); }

std::u16string CUrlTask::GetSavePath() { return m_createParameter.m_strSaveFolder; }

namespace {

// The last segment of a URL's path, without query or fragment; empty when
// there is none (a magnet link, a folder).
std::u16string LastPathSegment(std::u16string_view url) {
    size_t scheme = url.find(u"://");
    if (scheme == std::u16string_view::npos) return {};
    url = url.substr(0, url.find_first_of(u"?#"));
    size_t path = url.find(u'/', scheme + 3);
    if (path == std::u16string_view::npos) return {};
    return std::u16string(url.substr(url.rfind(u'/') + 1));
}

}  // namespace

std::u16string CUrlTask::GetName() {
    if (m_hEngineTask != nullptr) RefreshDownloadInfo();
    if (!m_downloadInfo.m_strEngineFileName.empty()) return m_downloadInfo.m_strEngineFileName;
    // Not named by the engine yet (waiting in the queue): what the user
    // gave, else what the URL suggests, only to be shown.
    std::u16string shown = m_createParameter.m_strFileName;
    if (shown.empty()) shown = LastPathSegment(m_createParameter.m_strUrl);
    return IsPlainFileName(shown) ? shown : u"unknown";
}

void CUrlTask::RefreshDownloadInfo() {
    if (m_hEngineTask == nullptr) return;
    EngineInterface& engine = Engine();
    m_downloadInfo.m_strEngineFileName = engine.TaskGetFileName(m_hEngineTask);
    m_downloadInfo.m_strTempFilePath = engine.TaskGetTempFilePath(m_hEngineTask);
    // A task that has not produced its record yet answers empty; the record
    // it was started from must survive that, or a save in this window
    // would throw the progress away.
    std::string resume = engine.TaskGetResumeData(m_hEngineTask);
    if (!resume.empty()) m_downloadInfo.m_strResumeData = std::move(resume);
}

int64_t CUrlTask::GetTotalSize() {
    if (m_hEngineTask != nullptr) m_downloadInfo.m_nTotalSize = Engine().TaskGetTotalSize(m_hEngineTask);
    return m_downloadInfo.m_nTotalSize;
}

int64_t CUrlTask::GetDownloadedBytes() {
    if (m_hEngineTask != nullptr) m_downloadInfo.m_nDownloaded = Engine().TaskGetDownloadedSize(m_hEngineTask);
    return m_downloadInfo.m_nDownloaded;
}

void CUrlTask::DeleteFiles() {
    // Only a file the engine named inside a known folder is ours to delete;
    // "unknown" or a name with a separator would reach someone else's file.
    if (m_createParameter.m_strSaveFolder.empty() || !IsPlainFileName(m_downloadInfo.m_strEngineFileName)) return;
    std::u16string full = GetFullPath();
    std::error_code ignored;
    std::filesystem::remove(Utf16ToPath(full), ignored);
    std::filesystem::remove(Utf16ToPath(full + u"" QUARVEL_TEMP_SUFFIX), ignored);
}

bool CUrlTask::IsRunning() { return m_hEngineTask != nullptr && GetState() == kTaskDownloading; }

bool CUrlTask::IsCompleted() { return GetState() == kTaskCompleted; }

TaskState CUrlTask::GetState() {
    if (m_hEngineTask == nullptr) return m_nState;
    EngineInterface& engine = Engine();
    m_nState = engine.TaskGetState(m_hEngineTask);
    if (m_nState == kTaskError) {
        int code = engine.TaskGetErrorCode(m_hEngineTask);
        if (RestartDue(code)) {
            // The next tick starts it again; until then it counts as running.
            m_nState = kTaskDownloading;
            return m_nState;
        }
        m_downloadInfo.m_nErrorCode = code;
    }
    if (m_nState == kTaskCompleted && !m_bCompleted) {
        m_bCompleted = true;
        m_bCompletionPending = true;
    }
    return m_nState;
}

int CUrlTask::GetErrorCode() {
    if (m_hEngineTask != nullptr) {
        int code = Engine().TaskGetErrorCode(m_hEngineTask);
        if (RestartDue(code)) return 0;  // not a failure: the next tick restarts
        m_downloadInfo.m_nErrorCode = code;
    }
    return m_downloadInfo.m_nErrorCode;
}

std::u16string CUrlTask::GetErrorText() {
    if (m_hEngineTask != nullptr && GetErrorCode() != 0) {
        std::u16string text = Engine().TaskGetErrorText(m_hEngineTask);
        if (!text.empty()) m_strErrorText = u"ERR: " + DecimalU16(GetErrorCode()) + u" " + text;
    }
    if (GetErrorCode() == 0) return {};
    return m_strErrorText.empty() ? CTask::GetErrorText() : m_strErrorText;
}

void CUrlTask::OnTimer() {
    // Queries only read; acting on what they found is the tick's job.
    if (m_hEngineTask != nullptr && Engine().TaskGetState(m_hEngineTask) == kTaskError &&
        RestartDue(Engine().TaskGetErrorCode(m_hEngineTask))) {
        // The file changed on the server: the progress is worthless.
        m_downloadInfo.m_nErrorCode = 0;
        m_downloadInfo.m_strEngineFileName.clear();
        m_downloadInfo.m_strResumeData.clear();
        m_downloadInfo.m_nTotalSize = -1;
        m_downloadInfo.m_nDownloaded = 0;
        ++m_nSizeRestarts;
        StartEngineTask();
    }
    // The views refresh these too, but a list without views (the command
    // line, tests) must still notice completion and keep its resume record.
    if (m_hEngineTask != nullptr) {
        GetState();
        m_nCheckPermille = Engine().TaskGetCheckProgress(m_hEngineTask);
        RefreshDownloadInfo();
        GetTotalSize();
        GetDownloadedBytes();
    }
    CTask::OnTimer();
}

}  // namespace pellago
