#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/mpsc_queue.h"
#include "core/thread.h"

namespace quarvel {

class MessageTarget;
class Timer;

// Implemented by every socket owner. On one readiness report the calls come
// in this order: OnConnected, OnReadable, OnWritable; or OnError alone.
class SocketEventHandler {
public:
    virtual ~SocketEventHandler() = default;
    virtual void OnConnected() = 0;
    virtual void OnReadable() = 0;
    virtual void OnWritable() = 0;
    virtual void OnError(int32_t code) = 0;
};

// Event mask for NetworkThread::Register.
enum : uint32_t {
    kSocketRead = 1,
    kSocketWrite = 2,
    kSocketAccept = 4,
    kSocketConnect = 8,
    kSocketClose = 16,
    kSocketOutOfBand = 32,
    kSocketAll = 63,
};

// Shared between a message target and the records queued for it, so that a
// target can die while messages for it are still in the queue.
// Owned by the target and by every record queued for it.
struct TargetRegistration {
    explicit TargetRegistration(MessageTarget* target) : m_pTarget(target) {}
    MessageTarget* m_pTarget;
    std::atomic<int64_t> m_nPending{0};  // queued, not yet delivered
    std::atomic<bool> m_bDead{false};
};

// A posted record is owned by the queue from Enqueue until it is delivered
// or dropped; a sent one stays its sender's.
struct MessageRecord : MpscNode {
    std::shared_ptr<TargetRegistration> m_pRegistration;
    uint32_t m_nMessage = 0;
    void* m_pParam = nullptr;
    int64_t m_nParam = 0;
    // Frees m_pParam when the message is dropped because its target died.
    void (*m_pfnDrop)(void*) = nullptr;
    // Synchronous send only.
    int32_t m_nResult = 0;
    Win32Event* m_pDone = nullptr;
};

// The engine thread: one epoll set for every socket, a timer table and a
// lock-free message queue. It never sleeps longer than 10 ms.
class NetworkThread : public Thread {
public:
    static constexpr int64_t kMaxWaitMs = 10;

    NetworkThread();
    ~NetworkThread() override;

    // Creates the epoll set and the wake-up eventfd, starts the loop and
    // returns once it runs. False when the loop could not be created.
    bool Start();
    // Ends the loop after its current iteration and joins it. Sends still
    // queued are answered with 0; posts are dropped.
    void Stop();
    bool IsCurrentThread() const { return std::this_thread::get_id() == m_threadId.load(); }
    bool IsRunning() const { return m_bRunning.load(); }

    // Engine thread only. The handler is called until Unregister; the mask
    // selects which of its calls can happen.
    bool Register(int fd, SocketEventHandler* handler, uint32_t mask);
    void Unregister(int fd);
    // Called by the socket layer after a write would have blocked: the next
    // time the socket can take data, OnWritable is called once.
    void WantWrite(int fd);
    // Called by the socket layer after every read that returned data:
    // OnReadable comes again on the next iteration, until a read would
    // block. Reads are edge-triggered, so data (or a close) left behind
    // would otherwise never be reported again.
    void MarkReadable(int fd);

    // Counters for tests and benchmarks.
    uint64_t Iterations() const { return m_nIterations.load(std::memory_order_relaxed); }

    void Run() override;

private:
    friend class MessageTarget;
    friend class Timer;

    struct SocketEntry {
        SocketEventHandler* m_pHandler = nullptr;
        uint32_t m_nGeneration = 0;
        uint32_t m_nMask = 0;
        bool m_bConnecting = false;
        bool m_bWantWrite = false;
        bool m_bReadPending = false;
    };

    void Enqueue(MessageRecord* record);
    void Wake();
    void DeliverMessages();
    void DeliverOne(MessageRecord* record);
    void RunDueTimers(int64_t now);
    void DispatchSocket(uint64_t key, uint32_t events);
    void DispatchPendingReads();
    void DrainQueueAtExit();
    SocketEntry* Entry(int fd, uint32_t generation);

    int m_nEpoll = -1;
    int m_nWakeFd = -1;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bWakePending{false};
    std::atomic<std::thread::id> m_threadId{};
    std::atomic<TargetRegistration*> m_pDelivering{nullptr};
    std::atomic<uint64_t> m_nIterations{0};
    Win32Event m_started;

    MpscQueue m_queue;
    std::vector<SocketEntry> m_sockets;
    std::vector<int> m_pendingReads;
    std::multimap<int64_t, Timer*> m_timers;
};

// A receiver of numbered messages bound to one NetworkThread. Destroy it on
// its thread, or from another thread only when no Send to it can be running.
class MessageTarget {
public:
    explicit MessageTarget(NetworkThread* thread);
    MessageTarget(const MessageTarget&) = delete;
    MessageTarget& operator=(const MessageTarget&) = delete;
    virtual int32_t HandleMessage(uint32_t message, void* param, int64_t value, bool& handled) = 0;
    virtual ~MessageTarget();

    // Runs the handler on the target's thread and returns its result; a
    // direct call when already on that thread. 0 if the target died first.
    int32_t Send(uint32_t message, void* param = nullptr, int64_t value = 0);
    // Queues the message and returns. Dropped if the target is dead; drop,
    // when given, then frees param.
    void Post(uint32_t message, void* param = nullptr, int64_t value = 0,
              void (*drop)(void*) = nullptr);

    NetworkThread* Thread() const { return m_pThread; }
    // Messages queued for this target and not yet delivered.
    int64_t PendingMessages() const { return m_pRegistration->m_nPending.load(std::memory_order_acquire); }

private:
    NetworkThread* m_pThread;
    std::shared_ptr<TargetRegistration> m_pRegistration;
};

// Runs closures on its thread: message 1024 runs and deletes a posted
// closure, 1025 runs a sent one.
class ClosureTarget : public MessageTarget {
public:
    static constexpr uint32_t kPostedClosure = 1024;
    static constexpr uint32_t kSentClosure = 1025;

    using MessageTarget::MessageTarget;
    int32_t HandleMessage(uint32_t message, void* param, int64_t value, bool& handled) override;

    void RunSync(const std::function<void()>& fn);
    void RunAsync(std::function<void()> fn);
};

// Lets other threads post closures to the engine thread on behalf of an
// object that may die first: the channel is shared, the target is not.
// Posting after the owner died does nothing and answers false.
class ReplyChannel {
public:
    bool Post(std::function<void()> fn);

private:
    friend class ReplyTarget;
    std::mutex m_mutex;
    ClosureTarget* m_pTarget = nullptr;
};

// Owned by an engine-thread object; destroy it on the engine thread.
class ReplyTarget {
public:
    explicit ReplyTarget(NetworkThread* thread);
    ~ReplyTarget();
    ReplyTarget(const ReplyTarget&) = delete;
    ReplyTarget& operator=(const ReplyTarget&) = delete;
    std::shared_ptr<ReplyChannel> Channel() const { return m_channel; }

private:
    ClosureTarget m_target;
    std::shared_ptr<ReplyChannel> m_channel;
};

// A periodic timer on the engine thread, re-armed before its callback runs
// (so it drifts by the lateness of each run). Start, Stop and destruction
// happen on the engine thread. A callback may stop or delete any timer,
// its own included, but deleting its own must be its last act: the
// callback object dies with the timer.
class Timer {
public:
    Timer(NetworkThread* thread, int64_t intervalMs, std::function<void()> callback);
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    virtual void OnTimer();
    virtual ~Timer();
    // Registers the timer unless it already is: due = now + interval.
    virtual void Start();
    virtual void Stop();

    void SetInterval(int64_t intervalMs) { m_nInterval = intervalMs < 1 ? 1 : intervalMs; }
    int64_t Interval() const { return m_nInterval; }
    bool IsActive() const { return m_bActive; }

private:
    friend class NetworkThread;
    void Arm(int64_t now);

    NetworkThread* m_pThread;
    int64_t m_nInterval;
    std::function<void()> m_callback;
    bool m_bActive = false;
    std::multimap<int64_t, Timer*>::iterator m_position;
};

}  // namespace quarvel
