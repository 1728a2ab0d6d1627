/*
 * Runs one URL download task: setters store the settings under m_lock, and OnStart copies them all
 * into a UrlDownloadSetup and begins a UrlDownload. The download reports back through the
 * privately inherited UrlDownloadListener, and those callbacks set the task state, refresh the
 * polled values and post kTaskMsgRelease. Release is posted rather than called, so the download
 * that is calling into this task is destroyed only when a later message is handled. While a start
 * runs, a timer copies a snapshot of the download into the polled values every kPolledValuesMs.
 */
#include "url/url_task.h"

#include "core/error_codes.h"
#include "url/resume_record.h"

namespace quarvel {

// The download reports to this task through a private base, hence the explicit cast to the
// listener interface.
UrlTask::UrlTask(NetworkThread* thread, const UrlDataSource& primary)
    : Task(thread, kTaskKindUrl), m_primary(primary), m_pDownload(std::make_unique<UrlDownload>(thread, static_cast<UrlDownloadListener*>(this))) {}

// Release drops the statistics timer before the download that its callback reads.
UrlTask::~UrlTask() { Release(); }

// Any other state, such as downloading, finishing or stopping, counts as busy.
bool UrlTask::IsIdle() const {
    int32_t state = GetState();
    return state == kTaskCreated || state == kTaskCompleted || state == kTaskFailed || state == kTaskStopped;
}

int32_t UrlTask::AddDataSource(const UrlDataSource& source) {
    // The handler reads the caller's source: nothing is allocated that a
    // send to a stopped thread would leave behind.
    return Target().Send(kTaskMsgAddSource, const_cast<UrlDataSource*>(&source));
}

void UrlTask::SetMaxConnections(int32_t count) {
    ScopedLock lock(m_lock);
    // Zero and negative counts become 1.
    m_nMaxConnections = count < 1 ? 1 : count;
}

void UrlTask::SetFileName(const std::u16string& name) {
    ScopedLock lock(m_lock);
    m_strFileName = name;
}

void UrlTask::SetSaveDirectory(const std::u16string& directory) {
    ScopedLock lock(m_lock);
    m_strSaveDirectory = directory;
}

int32_t UrlTask::SetResumeData(const std::string& data) {
    ScopedLock lock(m_lock);
    ResumeRecord record;
    // Empty data is stored as is; data that fails to parse or belongs to another URL or folder
    // clears any earlier record as well as being refused.
    if (!data.empty() && (!record.Parse(data) || !record.BelongsTo(m_primary.m_strUrl, m_strSaveDirectory))) {
        m_strResumeData.clear();
        return kErrorInvalidConfigFile;
    }
    m_strResumeData = data;
    return 0;
}

int32_t UrlTask::SetChecksum(const std::string& text) {
    ExpectedChecksum checksum;
    // Parsed before locking, so a bad text leaves the stored digest untouched; an empty text
    // stores the default checksum.
    if (!text.empty() && !ExpectedChecksum::Parse(text, checksum)) return kErrorInvalidChecksum;
    ScopedLock lock(m_lock);
    m_checksum = checksum;
    return 0;
}

// Every connection shares m_pLimits, so the task's new limits reach running connections through
// this one object.
void UrlTask::OnRateLimitsChanged() {
    m_pLimits->Download().SetLimit(GetDownloadLimit());
    m_pLimits->Upload().SetLimit(GetUploadLimit());
}

std::string UrlTask::GetErrorDetail() {
    ScopedLock lock(m_lock);
    return m_strErrorDetail;
}

int32_t UrlTask::HandleControl(uint32_t message, void* param, int64_t) {
    switch (message) {
    case kTaskMsgStart:
        OnStart();
        return 0;
    case kTaskMsgStop:
        OnStop();
        return 0;
    case kTaskMsgRelease:
        Release();
        return 0;
    case kTaskMsgAddSource:
        // -1 once the download was released; otherwise the source's index from AddSource.
        return m_pDownload ? m_pDownload->AddSource(*static_cast<const UrlDataSource*>(param)) : -1;
    default:
        return 0;
    }
}

void UrlTask::OnStart() {
    // When ChangeState does not make the move from kTaskStartRequested to kTaskDownloading,
    // nothing starts.
    if (!ChangeState(kTaskStartRequested, kTaskDownloading)) return;
    UrlDownloadSetup setup;
    {
        // The settings are copied once per start, so setters called later take effect only at the
        // next start; the last error detail is cleared here too.
        ScopedLock lock(m_lock);
        setup.m_primary = m_primary;
        setup.m_strDirectory = m_strSaveDirectory;
        setup.m_strFileName = m_strFileName;
        setup.m_nMaxConnections = m_nMaxConnections;
        setup.m_strResumeData = m_strResumeData;
        setup.m_checksum = m_checksum;
        setup.m_pLimits = m_pLimits;
        setup.m_nDeclaredSize = m_nDeclaredSize;
        setup.m_vecMirrors = m_vecMirrors;
        setup.m_pPieceDigests = m_pPieceDigests;
        m_strErrorDetail.clear();
    }
    // The timer exists before Begin because Begin may end the download at once, and
    // OnDownloadEnded then resets it.
    m_pStatisticsTimer = std::make_unique<Timer>(EngineThread(), kPolledValuesMs, [this] { RefreshPolledValues(); });
    m_pStatisticsTimer->Start();
    int32_t error = m_pDownload->Begin(setup);
    if (error != 0) {
        // A failing Begin takes the same ending path as a later failure: the detail and error are
        // recorded, release is posted and the state becomes failed.
        OnDownloadEnded(error);
        return;
    }
    // Begin may already have moved the state on; otherwise the application gets values now instead
    // of after the first second.
    if (GetState() == kTaskDownloading) RefreshPolledValues();
}

void UrlTask::OnStop() {
    int32_t state = GetState();
    // An ended task, or one already stopping, has nothing left to stop.
    if (state == kTaskCompleted || state == kTaskFailed || state == kTaskStopping) return;
    if (m_pDownload && (state == kTaskDownloading || state == kTaskFinishing)) {
        // The cache goes to the disk on the disk thread; the task counts as
        // running until it is there (a completion or failure already under
        // way has the last word instead).
        SetState(kTaskStopping);
        // True means a listener callback will set the final state later, so the task stays in
        // kTaskStopping until then.
        if (m_pDownload->Stop()) return;
        // Nothing was running, so no callback comes: the last values are taken here.
        RefreshPolledValues();
    }
    SetState(kTaskStopped);
    Release();
}

void UrlTask::OnDownloadStopped() {
    m_pStatisticsTimer.reset();
    // Posting the release after this refresh keeps the final resume record readable by the
    // application.
    RefreshPolledValues();  // the resume record now covers everything written
    Target().Post(kTaskMsgRelease);
    SetState(kTaskStopped);
}

void UrlTask::OnDownloadFinishing() { SetState(kTaskFinishing); }

// Mending moves a finishing task back to downloading while bad pieces are fetched again.
void UrlTask::OnDownloadMending() { SetState(kTaskDownloading); }

void UrlTask::SetMirrors(std::vector<UrlDataSource> mirrors) {
    ScopedLock lock(m_lock);
    m_vecMirrors = std::move(mirrors);
}

void UrlTask::SetDescription(int64_t declaredSize, std::shared_ptr<const PieceDigests> pieces) {
    ScopedLock lock(m_lock);
    m_nDeclaredSize = declaredSize;
    m_pPieceDigests = std::move(pieces);
}

void UrlTask::OnDownloadEnded(int32_t error) {
    m_pStatisticsTimer.reset();
    RefreshPolledValues();
    if (error != 0) {
        ScopedLock lock(m_lock);
        // The detail is read before release is posted, while the download still exists.
        m_strErrorDetail = m_pDownload ? m_pDownload->ErrorDetail() : std::string();
    }
    if (error != 0) SetError(error);
    Target().Post(kTaskMsgRelease);
    SetState(error == 0 ? kTaskCompleted : kTaskFailed);
}

void UrlTask::Release() {
    m_pStatisticsTimer.reset();
    m_pDownload.reset();
}

void UrlTask::RefreshPolledValues() {
    if (!m_pDownload) return;
    // The snapshot is taken outside the lock and only moved into the polled values under it.
    UrlDownloadSnapshot snapshot = m_pDownload->Snapshot();
    ScopedLock lock(m_lock);
    m_polled.m_nTotalSize = snapshot.m_nTotalSize;
    m_polled.m_nDownloadedSize = snapshot.m_nDownloaded;
    m_polled.m_nDownloadSpeed = snapshot.m_nSpeed;
    m_polled.m_nBlockSize = snapshot.m_nPieceLength;
    m_polled.m_strBitfield = std::move(snapshot.m_strBitfield);
    m_polled.m_strFileName = std::move(snapshot.m_strFileName);
    m_polled.m_strTempFilePath = std::move(snapshot.m_strTempPath);
    m_polled.m_strResumeData = std::move(snapshot.m_strResumeRecord);
    m_nCheckPermille = snapshot.m_nCheckPermille;
}

}  // namespace quarvel
