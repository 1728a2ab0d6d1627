#include "engine/engine.h"

#include <atomic>
#include <chrono>

#include "core/clock.h"
#include "core/error_codes.h"
#include "core/worker_thread.h"
#include "bittorrent/magnet_task.h"
#include "bittorrent/peer_listener.h"
#include "bittorrent/swarm_manager.h"
#include "bittorrent/torrent_metainfo.h"
#include "bittorrent/torrent_task.h"
#include "url/url_task.h"

namespace quarvel {

namespace {
Engine* g_pEngine = nullptr;
}

uint64_t NextHandleValue() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

CriticalSection& Engine::Lock() {
    static CriticalSection* lock = new CriticalSection;  // outlives every facade
    return *lock;
}

Engine& Engine::Get() {
    if (g_pEngine == nullptr) g_pEngine = new Engine;
    return *g_pEngine;
}

Engine* Engine::Existing() { return g_pEngine; }

void Engine::Destroy() {
    ScopedLock lock(Lock());
    delete g_pEngine;
    g_pEngine = nullptr;
}

Engine::Engine() = default;

Engine::~Engine() {
    // Data sources the application never deleted; tasks went with Shutdown.
    for (UrlDataSource* source : m_dataSources.TakeAll()) delete source;
    for (TorrentMetainfo* info : m_torrentInfos.TakeAll()) delete info;
}

int32_t Engine::Initialize() {
    ScopedLock lock(Lock());
    if (m_bStarted) return 0;
    auto thread = std::make_unique<NetworkThread>();
    if (!thread->Start()) return kErrorInitNetworkFailed;
    m_pThread = std::move(thread);
    m_bStarted = true;
    m_bReaperStop = false;
    m_reaper = std::thread([this] { ReaperLoop(); });
    m_pTarget = std::make_unique<ClosureTarget>(m_pThread.get());
    m_pTarget->RunSync([this] { StartServices(); });
    m_nStartTime = UnixTime();
    return 0;
}

void Engine::Shutdown() {
    {
        ScopedLock lock(Lock());
        if (!m_bStarted) return;
        m_bStarted = false;
        m_pTarget->RunSync([this] { StopServices(); });
    }
    // The reaper takes the facade lock on every pass: join it without the lock.
    {
        std::lock_guard<std::mutex> guard(m_reaperMutex);
        m_bReaperStop = true;
    }
    m_reaperWake.notify_all();
    if (m_reaper.joinable()) m_reaper.join();

    ScopedLock lock(Lock());
    // Tasks left behind run on this engine thread; they cannot outlive it.
    m_pTarget->RunSync([this] {
        DestroyAllTasks();
        // Tasks unregister from the listener as they go: it goes after them.
        m_pSwarm.reset();
        m_pListener.reset();
    });
    m_pTarget.reset();
    m_pThread->Stop();
    m_pThread.reset();
}

void Engine::StopAllTasks() {
    for (Task* task : m_tasks.Objects()) task->Stop(false);
}

void Engine::RunOnEngine(const std::function<void()>& fn) {
    if (m_bStarted && m_pTarget)
        m_pTarget->RunSync(fn);
    else
        fn();
}

// ---- registries ----

QuarvelDataSource Engine::CreateDataSource(const std::string& url) {
    auto* source = new UrlDataSource;
    source->m_strUrl = url;
    return m_dataSources.Add<QuarvelDataSource>(source);
}

void Engine::DeleteDataSource(QuarvelDataSource handle) { delete m_dataSources.Remove(handle); }

QuarvelTorrentInfo Engine::AddTorrentInfo(std::unique_ptr<TorrentMetainfo> info) {
    return m_torrentInfos.Add<QuarvelTorrentInfo>(info.release());
}

void Engine::DeleteTorrentInfo(QuarvelTorrentInfo handle) { delete m_torrentInfos.Remove(handle); }

QuarvelTask Engine::CreateTask(const UrlDataSource& source) {
    if (!m_bStarted) return nullptr;
    Task* task;
    if (IsMagnetUri(source.m_strUrl)) {
        task = new MagnetTask(m_pThread.get(), source.m_strUrl, m_pListener.get());
    } else {
        task = new UrlTask(m_pThread.get(), source);
        task->AddDataSource(source);
    }
    ++m_nTasksCreated;
    return m_tasks.Add<QuarvelTask>(task);
}

QuarvelTask Engine::CreateTorrentTask(const std::string& path) {
    if (!m_bStarted) return nullptr;
    auto* task = new TorrentTask(m_pThread.get(), path, m_pListener.get());
    ++m_nTasksCreated;
    return m_tasks.Add<QuarvelTask>(task);
}

void Engine::DeleteTask(QuarvelTask handle) {
    if (Task* task = m_tasks.Remove(handle)) m_deqDeleted.push_back(task);
}

// ---- reaper ----

void Engine::ReaperLoop() {
    std::unique_lock<std::mutex> guard(m_reaperMutex);
    while (!m_bReaperStop) {
        m_reaperWake.wait_for(guard, std::chrono::milliseconds(100), [this] { return m_bReaperStop; });
        if (m_bReaperStop) break;
        guard.unlock();
        {
            ScopedLock lock(Lock());
            ReapIdleTasks();
        }
        guard.lock();
    }
}

void Engine::ReapIdleTasks() {
    for (auto it = m_deqDeleted.begin(); it != m_deqDeleted.end();) {
        Task* task = *it;
        if (!task->IsIdle()) {
            ++it;
            continue;
        }
        it = m_deqDeleted.erase(it);
        // Destroyed on the engine thread: a handler of this task may be
        // running there right now, and its timers and sockets belong there.
        m_pTarget->RunAsync([task] { delete task; });
    }
}

void Engine::DestroyAllTasks() {
    for (Task* task : m_tasks.TakeAll()) m_deqDeleted.push_back(task);
    for (Task* task : m_deqDeleted) {
        task->Stop(true);
        delete task;
    }
    m_deqDeleted.clear();
}

}  // namespace quarvel
