#include "run_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cli_support.h"

namespace pellago::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Made before main, so it exists before any signal handler can write it.
const int g_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

// The progress line and the resume record are renewed this often.
constexpr auto kTurn = std::chrono::seconds(1);

// How long one wait of the watcher lasts while the task keeps its state: it
// bounds how long the end of a run can wait for the watcher, should the
// task not have ended then.
constexpr int32_t kWatchSliceMs = 1000;

// Wakes the loop whenever its task's state changes: a torrent that has
// everything turns to seeding without becoming idle, and a run that ends
// there ended up to a turn late. TaskWaitStateChange returns on the
// engine's state-change signal, so this thread sleeps until something
// happened.
class StateWatcher {
public:
    StateWatcher() : m_thread([this] { Main(); }) {}
    ~StateWatcher() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_bQuit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    StateWatcher(const StateWatcher&) = delete;
    StateWatcher& operator=(const StateWatcher&) = delete;

    void Watch(QuarvelTask task) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_task = task;
            m_bNewTask = true;
        }
        m_changed.notify_all();
    }

private:
    void Main() {
        std::unique_lock<std::mutex> guard(m_mutex);
        // No state is -1: the loop hears of a new task's first state at once.
        int32_t seen = -1;
        for (;;) {
            m_changed.wait(guard, [&] { return m_bQuit || m_task != nullptr; });
            if (m_bQuit) return;
            if (m_bNewTask) seen = -1;
            m_bNewTask = false;
            QuarvelTask task = m_task;
            guard.unlock();
            int32_t state = TaskWaitStateChange(task, seen, kWatchSliceMs);
            guard.lock();
            if (state != seen && m_task == task && !m_bNewTask) {
                seen = state;
                // Nothing follows an end: the watcher rests, so the end of
                // the run need not wait out its slice.
                if (state == QUARVEL_TASK_COMPLETED || state == QUARVEL_TASK_ERROR || state == QUARVEL_TASK_STOPPED)
                    m_task = nullptr;
                WakeRunLoop();
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    QuarvelTask m_task = nullptr;  // guarded by m_mutex
    bool m_bNewTask = false;        // guarded by m_mutex
    bool m_bQuit = false;           // guarded by m_mutex
    std::thread m_thread;           // last: starts once the members above exist
};

// Sleeps until woken or `until`; `descriptor` (-1: none) also wakes it.
void Wait(int descriptor, Clock::time_point until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    pollfd fds[2] = {{g_wakeFd, POLLIN, 0}, {descriptor, POLLIN, 0}};
    int ready = poll(fds, descriptor >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        eventfd_t ignored;
        eventfd_read(g_wakeFd, &ignored);
    }
}

}  // namespace

void PrintEngineError(int32_t code) { fprintf(stderr, "ERR: %d %s\n", code, ErrorText(code).c_str()); }

void WakeRunLoop() {
    int saved = errno;  // a signal handler must leave errno as it found it
    eventfd_write(g_wakeFd, 1);
    errno = saved;
}

void StopAndWait(QuarvelTask task) {
    TaskStop(task);
    TaskWaitIdle(&task, 1, kStopWaitMs);
}

EngineSession::EngineSession() : m_bReady(EngineInitialize() == 0) {
    if (!m_bReady) PrintEngineError(QUARVEL_ERROR_INIT_NETWORK_FAILED);
}

EngineSession::~EngineSession() {
    if (m_bReady) EngineShutdown();
}

int RunTask(RunMode& mode, const std::atomic<int>& signal) {
    StateWatcher watcher;
    watcher.Watch(mode.Task());
    Clock::time_point nextSecond = Clock::now() + kTurn;
    for (;;) {
        Wait(mode.WakeDescriptor(), nextSecond);
        Clock::time_point now = Clock::now();
        bool second = now >= nextSecond;
        if (second) nextSecond = now + kTurn;
        if (int received = signal.load(); received != 0) {
            StopAndWait(mode.Task());
            mode.Stopped();
            return 128 + received;
        }
        int32_t state = TaskGetState(mode.Task());
        if (state == QUARVEL_TASK_ERROR) {
            int32_t code = TaskGetErrorCode(mode.Task());
            if (mode.Failed(code)) {
                watcher.Watch(mode.Task());
                continue;
            }
            // The task's own text: it names the values behind an error.
            std::string text = TaskErrorText(mode.Task());
            fprintf(stderr, "ERR: %d %s\n", code, text.empty() ? ErrorText(code).c_str() : text.c_str());
            return 1;
        }
        if (std::optional<int> status = mode.Turn(state, second)) return *status;
    }
}

}  // namespace pellago::cli
