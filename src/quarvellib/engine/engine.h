#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/network_thread.h"
#include "core/task.h"
#include "core/thread.h"
#include "core/url_data_source.h"
#include "engine/handle_registry.h"
#include "quarvel.h"

namespace quarvel {

class WorkerThread;
class TorrentMetainfo;
class PeerListener;
class SwarmManager;
class DhtService;
class PortMapper;
struct Metalink;

// The facade behind the flat interface: owns the engine thread, the
// registries of live handles, the deletion queue and the services. All of
// its state is guarded by the facade lock, which the flat functions take.
class Engine {
public:
    // The facade lock; it outlives every facade.
    static CriticalSection& Lock();
    // The facade, created on first use. Call with the lock held.
    static Engine& Get();
    // Null when none exists. Call with the lock held.
    static Engine* Existing();
    // Destroys the facade (after Shutdown); the next flat call makes a new one.
    static void Destroy();

    Engine();
    ~Engine();

    int32_t Initialize();
    void Shutdown();
    bool IsStarted() const { return m_bStarted; }
    void StopAllTasks();

    // Registries. Find* answer null for a handle that is not registered.
    Task* FindTask(QuarvelTask handle) const { return m_tasks.Find(handle); }
    UrlDataSource* FindDataSource(QuarvelDataSource handle) const { return m_dataSources.Find(handle); }
    QuarvelDataSource CreateDataSource(const std::string& url);
    void DeleteDataSource(QuarvelDataSource handle);
    // Takes a loaded torrent file and registers it as a torrent-info handle.
    QuarvelTorrentInfo AddTorrentInfo(std::unique_ptr<TorrentMetainfo> info);
    TorrentMetainfo* FindTorrentInfo(QuarvelTorrentInfo handle) const { return m_torrentInfos.Find(handle); }
    void DeleteTorrentInfo(QuarvelTorrentInfo handle);
    QuarvelMetalink AddMetalink(std::unique_ptr<Metalink> metalink);
    Metalink* FindMetalink(QuarvelMetalink handle) const { return m_metalinks.Find(handle); }
    void DeleteMetalink(QuarvelMetalink handle);
    // Null when the engine is not started.
    QuarvelTask CreateTask(const UrlDataSource& source);
    // Takes a task built outside (a Metalink's URL task) into the registry.
    QuarvelTask AddTask(std::unique_ptr<Task> task);
    // A torrent task for the .torrent file at `path` (UTF-8); null when
    // the engine is not started.
    QuarvelTask CreateTorrentTask(const std::string& path);
    // Unregisters the task and queues it for the reaper.
    void DeleteTask(QuarvelTask handle);

    // Runs fn on the engine thread and waits; directly when not started.
    // Not with the facade lock held (QueueOnEngine).
    void RunOnEngine(const std::function<void()>& fn);
    // Queues fn for the engine thread (runs it at once when not started).
    // The future is ready once fn ran, or once it was dropped because the
    // thread ended. Queue it with the facade lock held and wait without it:
    // a task found registered under the lock is deleted, if ever, by a
    // closure queued behind this one.
    std::future<void> QueueOnEngine(std::function<void()> fn);

    NetworkThread* EngineThread() { return m_pThread.get(); }
    // Engine thread; null when not started.
    PeerListener* Listener() { return m_pListener.get(); }
    SwarmManager* Swarm() { return m_pSwarm.get(); }
    DhtService* Dht() { return m_pDht.get(); }
    // Any thread, under the facade lock; null when not started.
    PortMapper* Mapper() { return m_pPortMapper.get(); }
    const std::string& LocalId() const { return m_strLocalId; }
    int64_t StartTime() const { return m_nStartTime; }
    int64_t TasksCreated() const { return m_nTasksCreated; }
    size_t DeletionQueueSize() const { return m_deqDeleted.size(); }

private:
    void ReaperLoop();
    void ReapIdleTasks();
    // Stops and destroys them, on the engine thread.
    static void DestroyTasks(std::vector<std::unique_ptr<Task>> tasks);
    // The services, started and stopped in their fixed order (services.cpp).
    void StartServices();
    void StopServices();

    HandleRegistry<Task> m_tasks;
    std::list<std::unique_ptr<Task>> m_deqDeleted;
    HandleRegistry<UrlDataSource> m_dataSources;
    HandleRegistry<TorrentMetainfo> m_torrentInfos;
    HandleRegistry<Metalink> m_metalinks;

    bool m_bStarted = false;
    std::unique_ptr<NetworkThread> m_pThread;
    std::unique_ptr<ClosureTarget> m_pTarget;
    std::unique_ptr<WorkerThread> m_pJobWorker;
    std::unique_ptr<PeerListener> m_pListener;
    std::unique_ptr<SwarmManager> m_pSwarm;
    std::unique_ptr<DhtService> m_pDht;
    std::unique_ptr<PortMapper> m_pPortMapper;
    std::thread m_reaper;
    std::mutex m_reaperMutex;
    std::condition_variable m_reaperWake;
    bool m_bReaperStop = false;

    std::string m_strLocalId;
    int64_t m_nStartTime = 0;
    int64_t m_nTasksCreated = 0;
};

}  // namespace quarvel
