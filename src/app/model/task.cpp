/*
 * Implements the behaviour every task shares around its engine task handle. Reads such as speed,
 * block size and bitfield go to the engine only while a handle is live, and answer zero or empty
 * otherwise. A released handle is either deleted at once or parked in a retired set; each OnTimer
 * deletes the parked ones the engine reports as stopped or failed, and the destructor deletes the
 * rest. Speed limits are clamped, stored through the subclass and pushed to any live engine task.
 */
#include "model/task.h"

#include <algorithm>
#include <chrono>

#include "model/text_convert.h"

namespace pellago {

// An injected clock wins, which lets a list or a test fix the time; otherwise whole seconds of the
// system clock.
int64_t TaskContext::Now() const {
    if (m_fnNow) return m_fnNow();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const TaskContext& DefaultTaskContext() {
    // One shared context, built on first use, for every task that never gets AttachContext.
    static const TaskContext context;
    return context;
}

CTask::~CTask() {
    EngineInterface& engine = Engine();
    if (m_hEngineTask != nullptr) {
        engine.TaskStop(m_hEngineTask);
        engine.TaskDelete(m_hEngineTask);
    }
    // Retired handles are deleted here whatever state the engine last reported.
    for (QuarvelTask retired : m_setRetiredEngineTasks) engine.TaskDelete(retired);
}

int64_t CTask::GetDownloadSpeed() {
    return m_hEngineTask != nullptr ? Engine().TaskGetDownloadSpeed(m_hEngineTask) : 0;
}

std::u16string CTask::GetInfoHashText() { return {}; }

int64_t CTask::GetBlockSize() { return m_hEngineTask != nullptr ? Engine().TaskGetBlockSize(m_hEngineTask) : 0; }

std::string CTask::GetBitfield() {
    return m_hEngineTask != nullptr ? Engine().TaskGetBitfield(m_hEngineTask) : std::string();
}

std::string CTask::GetPeersJson() { return {}; }

std::u16string CTask::GetErrorText() {
    int code = GetErrorCode();
    if (code == 0) return {};
    // E.g. code 5 gives "ERR: 5 " followed by the engine's own text for 5.
    return u"ERR: " + DecimalU16(code) + u" " + Engine().EngineGetErrorText(code);
}

void CTask::OnTimer() { DeleteRetiredEngineTasks(); }

void CTask::ReleaseEngineTask(bool bReleaseNow, bool bStopFirst) {
    // Deletion alone would leave a running engine task downloading in the
    // engine's deletion queue, never idle, beside its successor.
    if (bStopFirst) Engine().TaskStop(m_hEngineTask);
    // A retired handle is deleted only once DeleteRetiredEngineTasks sees it stopped or failed.
    if (bReleaseNow) Engine().TaskDelete(m_hEngineTask);
    else m_setRetiredEngineTasks.insert(m_hEngineTask);
    // Clearing the handle makes the engine reads above fall back to zero or empty.
    m_hEngineTask = nullptr;
}

void CTask::DeleteRetiredEngineTasks() {
    for (auto it = m_setRetiredEngineTasks.begin(); it != m_setRetiredEngineTasks.end();) {
        int state = Engine().TaskGetState(*it);
        if (state == kTaskError || state == kTaskStopped) {
            Engine().TaskDelete(*it);
            // erase hands back the next element, so the walk goes on over the shrunk set.
            it = m_setRetiredEngineTasks.erase(it);
        } else {
            ++it;
        }
    }
}

bool CTask::SetSpeedLimits(const TaskSpeedLimits& limits) {
    // Negative limits become 0, meaning none: {-5, 200} is stored as {0, 200}. Because the clamped
    // value is compared, a change that clamps to the current limits returns false and nothing is
    // saved.
    TaskSpeedLimits checked{std::max(0, limits.m_nDownload), std::max(0, limits.m_nUpload)};
    if (checked == GetSpeedLimits()) return false;
    StoredSpeedLimits() = checked;
    if (m_hEngineTask != nullptr) ApplySpeedLimits(m_hEngineTask);
    return true;
}

void CTask::ApplySpeedLimits(QuarvelTask task) {
    // KiB/s to bytes per second; an int holds no more KiB than int64 bytes.
    const TaskSpeedLimits& limits = GetSpeedLimits();
    // E.g. 300 KiB/s becomes 307200 bytes/s; the widening comes before the multiply.
    Engine().TaskSetDownloadLimit(task, int64_t{limits.m_nDownload} * 1024);
    Engine().TaskSetUploadLimit(task, int64_t{limits.m_nUpload} * 1024);
}

bool IsPlainFileName(std::u16string_view name) {
    // Rejects empty, "." and "..", and any name holding '/' or a NUL.
    if (name.empty() || name == u"." || name == u"..") return false;
    return name.find(u'/') == std::u16string_view::npos && name.find(u'\0') == std::u16string_view::npos;
}

}  // namespace pellago
