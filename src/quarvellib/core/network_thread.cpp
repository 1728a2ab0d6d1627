/*
 * Runs one event-loop thread that serves sockets, timers and cross-thread messages over epoll.
 * Other threads push MessageRecords onto a lock-free MPSC queue and signal an eventfd. Each pass
 * of the loop runs due timers, drains the queue into MessageTarget::HandleMessage, waits in
 * epoll_wait, dispatches socket events to SocketEventHandlers, and finally retries reads that
 * handlers re-queued. Sockets sit in a table indexed by fd; each slot's generation is packed into
 * its epoll key so that events for a slot that has since changed are dropped.
 */
#include "core/network_thread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/clock.h"

namespace quarvel {

namespace {

// All 64 bits set can never be a socket key. Register rejects negative fds, so the low 32 bits of
// any key MakeKey builds are never all ones.
constexpr uint64_t kWakeKey = ~uint64_t{0};
constexpr int kMaxEvents = 256;

// Puts the generation in the high half and the fd in the low half: fd 7 at generation 3 gives
// 0x0000000300000007, which DispatchSocket splits back apart.
uint64_t MakeKey(int fd, uint32_t generation) {
    return (uint64_t{generation} << 32) | static_cast<uint32_t>(fd);
}

}  // namespace

NetworkThread::NetworkThread() = default;

NetworkThread::~NetworkThread() {
    Stop();
    DrainQueueAtExit();  // posts that arrived after the loop ended
    if (m_nEpoll >= 0) close(m_nEpoll);
    if (m_nWakeFd >= 0) close(m_nWakeFd);
}

bool NetworkThread::Start() {
    if (IsStarted()) return true;
    m_nEpoll = epoll_create1(EPOLL_CLOEXEC);
    m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_nEpoll < 0 || m_nWakeFd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nWakeFd, &ev) != 0) return false;
    // Set before the thread starts, so Run's loop condition already holds. The wait below returns
    // only after Run has stored m_threadId.
    m_bRunning = true;
    Thread::Start();
    m_started.Wait();
    return true;
}

void NetworkThread::Stop() {
    if (!IsStarted()) return;
    m_bRunning = false;
    // Without the wake, Run could stay blocked in epoll_wait until its timeout before it sees the
    // cleared flag.
    Wake();
    Join();
}

void NetworkThread::Run() {
    m_threadId = std::this_thread::get_id();
    m_started.Set();

    epoll_event events[kMaxEvents];
    while (m_bRunning.load(std::memory_order_relaxed)) {
        m_nIterations.fetch_add(1, std::memory_order_relaxed);
        int64_t wait = kMaxWaitMs;
        if (!m_timers.empty()) {
            int64_t now = TickCount();
            int64_t delay = m_timers.begin()->first - now;
            // An overdue timer is run and the pass restarts, so the wait is worked out again from
            // the next deadline. For example, a timer due in 30 ms cuts the wait to 30 ms whenever
            // kMaxWaitMs is larger.
            if (delay <= 0) {
                RunDueTimers(now);
                continue;
            }
            if (delay < wait) wait = delay;
        }

        // Clear the flag before draining: a post that lands after the drain
        // sees it clear and writes the eventfd, so no message waits 10 ms.
        m_bWakePending.store(false, std::memory_order_seq_cst);
        DeliverMessages();
        // Reads queued by MarkReadable must not wait for fresh events, so epoll_wait only polls.
        if (!m_pendingReads.empty()) wait = 0;

        int count = epoll_wait(m_nEpoll, events, kMaxEvents, static_cast<int>(wait));
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == kWakeKey) {
                uint64_t value;
                // The eventfd is registered without EPOLLET, so its counter must be read back to
                // zero; otherwise every later epoll_wait would return at once.
                [[maybe_unused]] ssize_t n = read(m_nWakeFd, &value, sizeof value);
                continue;
            }
            DispatchSocket(events[i].data.u64, events[i].events);
        }
        DispatchPendingReads();
    }

    DrainQueueAtExit();
    m_threadId = std::thread::id{};
}

// ---- messages ----

void NetworkThread::Wake() {
    // Only the first wake after the loop clears m_bWakePending writes the eventfd, so a burst of
    // posts costs a single write.
    if (!m_bWakePending.exchange(true, std::memory_order_seq_cst)) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(m_nWakeFd, &one, sizeof one);
    }
}

void NetworkThread::Enqueue(MessageRecord* record) {
    m_queue.Push(record);
    Wake();
}

// Stops at the first null Pop, which also happens while a producer is part-way through a push;
// that producer's Wake follows its push and brings the loop round again.
void NetworkThread::DeliverMessages() {
    while (MpscNode* node = m_queue.Pop()) DeliverOne(static_cast<MessageRecord*>(node));
}

// A record from Send belongs to the waiting sender; a posted record is taken over here and
// deleted.
void NetworkThread::DeliverOne(MessageRecord* record) {
    TargetRegistration* registration = record->m_pRegistration.get();
    // Publish which target is being called before checking it is alive; a
    // target destroyed from another thread waits while this is set.
    m_pDelivering.store(registration, std::memory_order_seq_cst);
    // The store above and this load pair with the destructor's store and load, all seq_cst. Either
    // this read sees m_bDead set, or the destructor sees m_pDelivering and spins until it is
    // cleared.
    bool alive = !registration->m_bDead.load(std::memory_order_seq_cst);
    registration->m_nPending.fetch_sub(1, std::memory_order_relaxed);
    if (record->m_pDone != nullptr) {
        if (alive) {
            bool handled = false;
            record->m_nResult = registration->m_pTarget->HandleMessage(
                record->m_nMessage, record->m_pParam, record->m_nParam, handled);
        }
        // Cleared before Set, because once the sender wakes it may destroy the target.
        m_pDelivering.store(nullptr, std::memory_order_seq_cst);
        record->m_pDone->Set();  // the sender owns the record
        return;
    }
    std::unique_ptr<MessageRecord> owned(record);
    if (alive) {
        bool handled = false;
        registration->m_pTarget->HandleMessage(record->m_nMessage, record->m_pParam, record->m_nParam, handled);
    } else if (record->m_pfnDrop != nullptr) {
        record->m_pfnDrop(record->m_pParam);
    }
    m_pDelivering.store(nullptr, std::memory_order_seq_cst);
}

// No handler runs here. Each waiting sender is released with whatever m_nResult already held, and
// each posted record is deleted after its drop function frees the parameter.
void NetworkThread::DrainQueueAtExit() {
    while (MpscNode* node = m_queue.Pop()) {
        auto* record = static_cast<MessageRecord*>(node);
        record->m_pRegistration->m_nPending.fetch_sub(1, std::memory_order_relaxed);
        if (record->m_pDone != nullptr) {
            record->m_pDone->Set();
            continue;
        }
        std::unique_ptr<MessageRecord> owned(record);
        if (record->m_pfnDrop != nullptr) record->m_pfnDrop(record->m_pParam);
    }
}

MessageTarget::MessageTarget(NetworkThread* thread)
    : m_pThread(thread), m_pRegistration(std::make_shared<TargetRegistration>(this)) {}

MessageTarget::~MessageTarget() {
    m_pRegistration->m_bDead.store(true, std::memory_order_seq_cst);
    // On the engine thread the spin is skipped: the only handler that could be running there is
    // this target's own, and it could not finish while this waits.
    if (!m_pThread->IsCurrentThread()) {
        // The engine thread may be inside one of our handlers right now.
        while (m_pThread->m_pDelivering.load(std::memory_order_seq_cst) == m_pRegistration.get())
            std::this_thread::yield();
    }
}

int32_t MessageTarget::Send(uint32_t message, void* param, int64_t value) {
    // On the engine thread the handler is called directly, because queuing and then waiting would
    // block the very loop that must deliver the message.
    if (m_pThread->IsCurrentThread()) {
        bool handled = false;
        return HandleMessage(message, param, value, handled);
    }
    // With no loop running nothing would deliver the record, so Send returns 0 without calling the
    // handler.
    if (!m_pThread->IsRunning()) return 0;
    Win32Event done;
    MessageRecord record;
    record.m_pRegistration = m_pRegistration;
    record.m_nMessage = message;
    record.m_pParam = param;
    record.m_nParam = value;
    record.m_pDone = &done;
    NetworkThread* thread = m_pThread;
    // Past this point the target may die; touch no member of it.
    record.m_pRegistration->m_nPending.fetch_add(1, std::memory_order_release);
    thread->Enqueue(&record);
    done.Wait();
    return record.m_nResult;
}

void MessageTarget::Post(uint32_t message, void* param, int64_t value, void (*drop)(void*)) {
    // A dead target never receives the post, so the parameter goes straight to drop.
    if (m_pRegistration->m_bDead.load(std::memory_order_acquire)) {
        if (drop != nullptr) drop(param);
        return;
    }
    auto record = std::make_unique<MessageRecord>();
    record->m_pRegistration = m_pRegistration;
    record->m_nMessage = message;
    record->m_pParam = param;
    record->m_nParam = value;
    record->m_pfnDrop = drop;
    m_pRegistration->m_nPending.fetch_add(1, std::memory_order_release);
    m_pThread->Enqueue(record.release());  // the queue's until delivered or dropped
}

// A posted closure was allocated by RunAsync and is deleted here after it runs; a sent closure
// lives on RunSync's stack and is only called. Any other message returns 0 and leaves handled
// false.
int32_t ClosureTarget::HandleMessage(uint32_t message, void* param, int64_t, bool& handled) {
    auto* fn = static_cast<std::function<void()>*>(param);
    if (message == kPostedClosure) {
        handled = true;
        std::unique_ptr<std::function<void()>> owned(fn);  // posted: ours now
        (*owned)();
    } else if (message == kSentClosure) {
        handled = true;
        (*fn)();
    }
    return 0;
}

void ClosureTarget::RunSync(const std::function<void()>& fn) {
    // The copy gives Send a pointer that stays valid while Send blocks. If the loop is not
    // running, Send returns 0 and fn is never called.
    std::function<void()> copy = fn;
    Send(kSentClosure, &copy);
}

void ClosureTarget::RunAsync(std::function<void()> fn) {
    auto closure = std::make_unique<std::function<void()>>(std::move(fn));
    // Handed over as the message's parameter: the handler or the drop frees it.
    Post(kPostedClosure, closure.release(), 0,
         [](void* p) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(p)); });
}

bool ReplyChannel::Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // ~ReplyTarget nulls m_pTarget under this mutex, so a false return means the target is gone
    // and fn is destroyed without running.
    if (m_pTarget == nullptr) return false;
    m_pTarget->RunAsync(std::move(fn));
    return true;
}

ReplyTarget::ReplyTarget(NetworkThread* thread) : m_target(thread), m_channel(std::make_shared<ReplyChannel>()) {
    m_channel->m_pTarget = &m_target;
}

ReplyTarget::~ReplyTarget() {
    // Taking the channel mutex waits for any ReplyChannel::Post already inside RunAsync, so
    // m_target is still alive for that call; later posts see null.
    std::lock_guard<std::mutex> guard(m_channel->m_mutex);
    m_channel->m_pTarget = nullptr;
}

// ---- timers ----

Timer::Timer(NetworkThread* thread, int64_t intervalMs, std::function<void()> callback)
    : m_pThread(thread), m_nInterval(intervalMs < 1 ? 1 : intervalMs), m_callback(std::move(callback)) {}

Timer::~Timer() { Stop(); }

void Timer::OnTimer() {
    if (m_callback) m_callback();
}

void Timer::Arm(int64_t now) {
    // m_position keeps this entry's iterator, so Stop can erase it without a search.
    m_position = m_pThread->m_timers.emplace(now + m_nInterval, this);
    m_bActive = true;
}

void Timer::Start() {
    if (m_bActive) return;
    Arm(TickCount());
}

void Timer::Stop() {
    if (!m_bActive) return;
    m_pThread->m_timers.erase(m_position);
    m_bActive = false;
}

void NetworkThread::RunDueTimers(int64_t now) {
    // Each due timer is re-armed at now + interval before its callback, so
    // a callback may stop or delete any timer, itself included.
    while (!m_timers.empty() && m_timers.begin()->first <= now) {
        Timer* timer = m_timers.begin()->second;
        m_timers.erase(m_timers.begin());
        // The timer is re-armed from now, not from its old deadline. With an interval of 100, a
        // timer due at 950 but run at 1000 fires next at 1100, so a late pass does not cause a
        // burst of catch-up calls.
        timer->Arm(now);
        timer->OnTimer();
    }
}

// ---- sockets ----

NetworkThread::SocketEntry* NetworkThread::Entry(int fd, uint32_t generation) {
    // A null result means the fd has no handler, or was unregistered after epoll reported the
    // event, whose key carries the old generation.
    if (fd < 0 || static_cast<size_t>(fd) >= m_sockets.size()) return nullptr;
    SocketEntry& entry = m_sockets[fd];
    if (entry.m_pHandler == nullptr || entry.m_nGeneration != generation) return nullptr;
    return &entry;
}

bool NetworkThread::Register(int fd, SocketEventHandler* handler, uint32_t mask) {
    if (fd < 0) return false;
    // Grows to 64 slots past the fd so that nearby fds need no further resize. A resize can move
    // entries, so no SocketEntry pointer may be held across a handler call.
    if (static_cast<size_t>(fd) >= m_sockets.size()) m_sockets.resize(fd + 64);
    SocketEntry& entry = m_sockets[fd];
    bool existing = entry.m_pHandler != nullptr;
    entry.m_pHandler = handler;
    entry.m_nMask = mask;
    entry.m_bConnecting = (mask & kSocketConnect) != 0;
    // A connected socket is writable at once, as after a connect.
    entry.m_bWantWrite = (mask & (kSocketWrite | kSocketConnect)) != 0;
    entry.m_bReadPending = false;
    // A fresh registration takes a new generation. Re-registering a live fd keeps its generation
    // and uses EPOLL_CTL_MOD, so events already in flight still match.
    if (!existing) ++entry.m_nGeneration;

    // Edge-triggered: an idle socket produces no events at all. Reads are
    // re-reported through MarkReadable, writes through WantWrite.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = MakeKey(fd, entry.m_nGeneration);
    if (epoll_ctl(m_nEpoll, existing ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
        entry.m_pHandler = nullptr;
        return false;
    }
    return true;
}

void NetworkThread::Unregister(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= m_sockets.size()) return;
    SocketEntry& entry = m_sockets[fd];
    if (entry.m_pHandler == nullptr) return;
    epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, fd, nullptr);
    entry.m_pHandler = nullptr;
    entry.m_bReadPending = false;
    // Bumping the generation makes any events for this fd still waiting in the current epoll batch
    // fail Entry and be skipped.
    ++entry.m_nGeneration;
}

void NetworkThread::WantWrite(int fd) {
    if (fd >= 0 && static_cast<size_t>(fd) < m_sockets.size()) m_sockets[fd].m_bWantWrite = true;
}

// For a handler that returns with data left unread: edge-triggered epoll will not report that data
// again, so the fd is queued once for DispatchPendingReads.
void NetworkThread::MarkReadable(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= m_sockets.size()) return;
    SocketEntry& entry = m_sockets[fd];
    if (entry.m_pHandler == nullptr || entry.m_bReadPending) return;
    entry.m_bReadPending = true;
    m_pendingReads.push_back(fd);
}

void NetworkThread::DispatchSocket(uint64_t key, uint32_t events) {
    int fd = static_cast<int>(key & 0xffffffffu);
    uint32_t generation = static_cast<uint32_t>(key >> 32);
    SocketEntry* entry = Entry(fd, generation);
    if (entry == nullptr) return;

    int32_t error = 0;
    // A failed connect shows up as EPOLLERR, or as EPOLLHUP while connecting; SO_ERROR supplies
    // the reason.
    if ((events & EPOLLERR) || (entry->m_bConnecting && (events & EPOLLHUP))) {
        int soError = 0;
        socklen_t length = sizeof soError;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) == 0) error = soError;
        // A connect that ends in a hang-up never connected.
        if (error == 0 && entry->m_bConnecting && (events & EPOLLHUP)) error = ECONNREFUSED;
    }
    bool connected = false;
    bool writable = false;
    // Write readiness is passed on only when it was asked for; the first such event after a
    // connect also completes the connect.
    if ((events & EPOLLOUT) && entry->m_bWantWrite) {
        writable = true;
        entry->m_bWantWrite = false;
        if (entry->m_bConnecting) {
            connected = true;
            entry->m_bConnecting = false;
        }
    }
    // A close without error reaches the handler as readable; its read then
    // returns end of stream.
    bool readable = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLPRI)) != 0;

    SocketEventHandler* handler = entry->m_pHandler;
    // An error reaches only OnError, and no readable or writable call follows in this pass.
    if (error != 0) {
        entry->m_bConnecting = false;
        handler->OnError(error);
        return;
    }
    if (connected) {
        handler->OnConnected();
        if (Entry(fd, generation) == nullptr) return;
    }
    if (readable) {
        // Fetched again because OnConnected may have registered another fd and resized m_sockets.
        entry = Entry(fd, generation);
        entry->m_bReadPending = false;
        handler->OnReadable();
        if (Entry(fd, generation) == nullptr) return;
    }
    if (writable) handler->OnWritable();
}

void NetworkThread::DispatchPendingReads() {
    if (m_pendingReads.empty()) return;
    std::vector<int> fds;
    // Swapping the list out lets OnReadable call MarkReadable again, which queues that fd for the
    // next pass rather than this one.
    fds.swap(m_pendingReads);
    for (int fd : fds) {
        SocketEntry& entry = m_sockets[fd];
        // Skips fds unregistered since they were queued, and fds whose flag DispatchSocket already
        // cleared when it delivered OnReadable itself.
        if (entry.m_pHandler == nullptr || !entry.m_bReadPending) continue;
        entry.m_bReadPending = false;
        entry.m_pHandler->OnReadable();
    }
}

}  // namespace quarvel
