/*
 * Turns SIGTERM, SIGINT and SIGHUP into the terminationRequested signal through a pipe. The
 * handler writes the signal number as one byte into a non-blocking pipe, and a QSocketNotifier on
 * the read end drains it inside the event loop. The pipe and the handlers are process-wide:
 * construction installs them, and destruction restores the default actions before closing the
 * pipe.
 */
#include "shell/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace pellago {

namespace {

int g_pipe[2] = {-1, -1};

// Async-signal-safe: one write of the signal number.
void OnSignal(int number) {
    // Saved and restored because write may change errno under the code that the signal
    // interrupted.
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    // If the pipe cannot be made, neither the notifier nor the handlers are installed, so the
    // signals keep their default action.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    m_pNotifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_pNotifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(g_pipe[0], &byte, 1) == 1) emit terminationRequested(byte);
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    for (int number : {SIGTERM, SIGINT, SIGHUP}) std::signal(number, SIG_DFL);
    // The notifier goes before its descriptor is closed, so it never watches a closed fd.
    m_pNotifier.reset();
    for (int& fd : g_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace pellago
