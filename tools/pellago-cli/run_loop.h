#pragma once
// The one loop every mode of the command line runs a task in. The flat
// interface has no callback into the caller; what it offers for waiting is
// TaskWaitStateChange, which sleeps on the engine's own state-change signal.
// So the loop sleeps until a watcher thread sitting in it says the task's
// state changed (it finished, failed, stopped, or a torrent started
// seeding), a signal handler wakes it, a mode's descriptor becomes ready (a
// player that ended), or the next one-second turn is due, whichever comes
// first.
#include <atomic>
#include <cstdint>
#include <optional>

#include "quarvel.h"

namespace pellago::cli {

// "ERR: CODE TEXT", the line every failure ends with: scripts and the tests
// read the engine's code from it.
void PrintEngineError(int32_t code);

// Wakes the run loop; async-signal-safe, for the signal handler.
void WakeRunLoop();

// Stops the task and waits until it has written out and synced what it
// received, so the resume record read after this covers all of it. A disk
// that takes longer than kStopWaitMs gets the last record, older but true.
constexpr int32_t kStopWaitMs = 60000;
void StopAndWait(QuarvelTask task);

// The engine for one run: initialised on construction (saying why with an
// ERR line when it cannot be), shut down at the end of the run.
class EngineSession {
public:
    EngineSession();
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;
    bool Ready() const { return m_bReady; }

private:
    bool m_bReady;
};

// What one mode (URL, torrent, magnet, ...) decides as its task runs.
class RunMode {
public:
    virtual ~RunMode() = default;
    // The task the loop follows; a mode may replace it from Failed.
    virtual QuarvelTask Task() const = 0;
    // A descriptor whose readiness should end the loop's wait at once (a
    // player's process descriptor), -1 for none. Asked before every wait.
    virtual int WakeDescriptor() const { return -1; }
    // Each turn with the task's state (never QUARVEL_TASK_ERROR); `second`
    // on the turn that is due every second (progress, resume record). An
    // exit status ends the run.
    virtual std::optional<int> Turn(int32_t state, bool second) = 0;
    // The task failed with `code`: true when the mode carried on with
    // another task; otherwise it keeps what it can and the loop prints the
    // ERR line and ends with status 1.
    virtual bool Failed(int32_t code) = 0;
    // A signal arrived and the loop stopped the task (StopAndWait); the run
    // then ends with status 128 + the signal.
    virtual void Stopped() = 0;
};

// Runs `mode` until it ends; `signal` is set by the signal handler, which
// also calls WakeRunLoop. The exit status.
int RunTask(RunMode& mode, const std::atomic<int>& signal);

}  // namespace pellago::cli
