#include "engine/engine.h"

#include <atomic>
#include <chrono>

#include "core/background_work.h"
#include "core/clock.h"
#include "core/error_codes.h"
#include "core/worker_thread.h"
#include "bittorrent/magnet_task.h"
#include "bittorrent/peer_listener.h"
#include "bittorrent/swarm_manager.h"
#include "bittorrent/torrent_metainfo.h"
#include "bittorrent/torrent_task.h"
#include "dht/dht_service.h"
#include "nat/port_mapper.h"
#include "url/url_task.h"
#include "metalink/metalink.h"

namespace quarvel {

namespace {
std::unique_ptr<Engine> g_pEngine;  // guarded by the facade lock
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
    if (!g_pEngine) g_pEngine = std::make_unique<Engine>();
    return *g_pEngine;
}

Engine* Engine::Existing() { return g_pEngine.get(); }

void Engine::Destroy() {
    ScopedLock lock(Lock());
    g_pEngine.reset();
}

Engine::Engine() = default;

Engine::~Engine() {
    // Data sources and torrent files the application never deleted go with
    // the registries; tasks went with Shutdown.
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
    // No flat call waits for the engine thread with the facade lock held:
    // once the flag is down none hands it anything more, and the thread is
    // then waited for without the lock.
    {
        ScopedLock lock(Lock());
        if (!m_bStarted) return;
        m_bStarted = false;
    }
    m_pTarget->RunSync([this] { StopServices(); });
    // Removes the router's mappings, waiting for it a bounded time; it tells
    // the listener, so it ends before the listener goes.
    if (m_pPortMapper) m_pPortMapper->Stop();
    // The reaper takes the facade lock on every pass: join it without the lock.
    {
        std::lock_guard<std::mutex> guard(m_reaperMutex);
        m_bReaperStop = true;
    }
    m_reaperWake.notify_all();
    if (m_reaper.joinable()) m_reaper.join();

    std::vector<std::unique_ptr<Task>> tasks;
    {
        ScopedLock lock(Lock());
        tasks = m_tasks.TakeAll();
        for (auto& task : m_deqDeleted) tasks.push_back(std::move(task));
        m_deqDeleted.clear();
    }
    // Tasks left behind run on this engine thread; they cannot outlive it.
    m_pTarget->RunSync([&] {
        DestroyTasks(std::move(tasks));
        // Tasks unregister from the listener as they go: it goes after them.
        m_pSwarm.reset();
        m_pDht.reset();
        m_pListener.reset();
    });
    // Their files are still being written out and closed on disk threads,
    // which answer on the engine thread: it runs until they have.
    BackgroundWork::Instance().WaitNone();
    m_pTarget.reset();
    m_pThread->Stop();
    m_pThread.reset();
    m_pJobWorker.reset();  // told to end on the engine thread; joined here
    m_pPortMapper.reset();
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

std::future<void> Engine::QueueOnEngine(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> answer = done->get_future();
    if (!m_bStarted || !m_pTarget) {
        fn();
        done->set_value();
        return answer;
    }
    // Dropped unrun, the closure takes the promise with it: the future is
    // then ready with a broken promise, and no waiter hangs.
    m_pTarget->RunAsync([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    return answer;
}

// ---- registries ----

QuarvelDataSource Engine::CreateDataSource(const std::string& url) {
    auto source = std::make_unique<UrlDataSource>();
    source->m_strUrl = url;
    return m_dataSources.Add<QuarvelDataSource>(std::move(source));
}

void Engine::DeleteDataSource(QuarvelDataSource handle) { m_dataSources.Remove(handle); }

QuarvelTorrentInfo Engine::AddTorrentInfo(std::unique_ptr<TorrentMetainfo> info) {
    return m_torrentInfos.Add<QuarvelTorrentInfo>(std::move(info));
}

void Engine::DeleteTorrentInfo(QuarvelTorrentInfo handle) { m_torrentInfos.Remove(handle); }

QuarvelMetalink Engine::AddMetalink(std::unique_ptr<Metalink> metalink) {
    return m_metalinks.Add<QuarvelMetalink>(std::move(metalink));
}

void Engine::DeleteMetalink(QuarvelMetalink handle) { m_metalinks.Remove(handle); }

QuarvelTask Engine::AddTask(std::unique_ptr<Task> task) {
    if (!m_bStarted) return nullptr;
    ++m_nTasksCreated;
    return m_tasks.Add<QuarvelTask>(std::move(task));
}

QuarvelTask Engine::CreateTask(const UrlDataSource& source) {
    if (!m_bStarted) return nullptr;
    std::unique_ptr<Task> task;
    // The URL task's primary source is its first: the download adds it.
    if (IsMagnetUri(source.m_strUrl))
        task = std::make_unique<MagnetTask>(m_pThread.get(), source.m_strUrl, m_pListener.get(), m_pDht.get());
    else
        task = std::make_unique<UrlTask>(m_pThread.get(), source);
    ++m_nTasksCreated;
    return m_tasks.Add<QuarvelTask>(std::move(task));
}

QuarvelTask Engine::CreateTorrentTask(const std::string& path) {
    if (!m_bStarted) return nullptr;
    ++m_nTasksCreated;
    return m_tasks.Add<QuarvelTask>(std::make_unique<TorrentTask>(m_pThread.get(), path, m_pListener.get(), m_pDht.get()));
}

void Engine::DeleteTask(QuarvelTask handle) {
    if (std::unique_ptr<Task> task = m_tasks.Remove(handle)) m_deqDeleted.push_back(std::move(task));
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
        if (!(*it)->IsIdle()) {
            ++it;
            continue;
        }
        // Destroyed on the engine thread: a handler of this task may be
        // running there right now, and its timers and sockets belong there.
        // (A closure must be copyable, hence the shared pointer.)
        m_pTarget->RunAsync([task = std::shared_ptr<Task>(std::move(*it))]() mutable { task.reset(); });
        it = m_deqDeleted.erase(it);
    }
}

void Engine::DestroyTasks(std::vector<std::unique_ptr<Task>> tasks) {
    for (auto& task : tasks) {
        task->Stop(true);
        task.reset();
    }
}

}  // namespace quarvel
