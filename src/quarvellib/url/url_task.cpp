#include "url/url_task.h"

namespace quarvel {

UrlTask::UrlTask(NetworkThread* thread, const UrlDataSource& primary)
    : Task(thread, kTaskKindUrl), m_primary(primary) {}

UrlTask::~UrlTask() { Release(); }

bool UrlTask::IsIdle() const {
    int32_t state = GetState();
    return state == kTaskCreated || state == kTaskCompleted || state == kTaskFailed ||
           state == kTaskStopped;
}

int32_t UrlTask::AddDataSource(const UrlDataSource& source) {
    auto* copy = new UrlDataSource(source);
    return Target().Send(kTaskMsgAddSource, copy);  // the handler owns the copy
}

void UrlTask::SetMaxConnections(int32_t count) {
    ScopedLock lock(m_lock);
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

void UrlTask::AdjustSource(const UrlDataSource& source, int32_t value) {
    Target().Post(kTaskMsgAdjustSource, new UrlDataSource(source), value,
                  [](void* p) { delete static_cast<UrlDataSource*>(p); });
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
    case kTaskMsgAddSource: {
        std::unique_ptr<UrlDataSource> source(static_cast<UrlDataSource*>(param));
        return OnAddSource(*source);
    }
    case kTaskMsgAdjustSource:
        // Nothing adjusts URL sources; the carried copy is just freed.
        delete static_cast<UrlDataSource*>(param);
        return 0;
    default:
        return 0;
    }
}

void UrlTask::OnStart() {
    if (!ChangeState(kTaskStartRequested, kTaskDownloading)) return;
    m_pStatisticsTimer = std::make_unique<Timer>(EngineThread(), 1000, [this] { RefreshPolledValues(); });
    m_pStatisticsTimer->Start();
    RefreshPolledValues();
}

void UrlTask::OnStop() {
    int32_t state = GetState();
    if (state == kTaskCompleted || state == kTaskFailed || state == kTaskStopped) return;
    m_pStatisticsTimer.reset();
    SetState(kTaskStopped);
    Release();
}

void UrlTask::Release() {
    m_pStatisticsTimer.reset();
    m_bReleased = true;
}

int32_t UrlTask::OnAddSource(const UrlDataSource& source) {
    if (m_bReleased) return -1;
    for (size_t i = 0; i < m_sources.size(); ++i)
        if (m_sources[i].m_strUrl == source.m_strUrl) return static_cast<int32_t>(i);
    m_sources.push_back(source);
    return static_cast<int32_t>(m_sources.size() - 1);
}

void UrlTask::RefreshPolledValues() {
    ScopedLock lock(m_lock);
    m_polled.m_strFileName = m_strFileName;
}

}  // namespace quarvel
