#include "support/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace pellago::test {

// Binds port 0 so the system picks a free port, reads it back and closes the socket; the port
// stays free only until something else binds it.
uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    close(fd);
    return ntohs(addr.sin_port);
}

int ListenOnLoopback(uint16_t* port, int backlog) {
    // Close-on-exec, so children started through Spawn don't inherit the listener.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    *port = ntohs(addr.sin_port);
    listen(fd, backlog);
    return fd;
}

// Tries a fresh connect every 20 ms until one succeeds or the deadline passes; 10000 ms allows
// about 500 tries.
bool WaitForPort(uint16_t port, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool HaveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // With PATH set, /usr/sbin and /sbin are searched after it; without it, only /usr/bin and
    // /usr/sbin are.
    std::stringstream dirs(path ? std::string(path) + ":/usr/sbin:/sbin" : "/usr/bin:/usr/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

namespace {

pid_t Spawn(const std::vector<std::string>& argv, int outFd) {
    // Everything that allocates happens before fork: the child of a
    // threaded process may only make async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (outFd >= 0) {
        dup2(outFd, 1);
        dup2(outFd, 2);
    }
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    execvp(args[0], args.data());
    // Reached only when exec fails; _exit skips the parent's atexit handlers and stream flushes.
    _exit(127);
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& logFile) {
    int fd = -1;
    // The log is close-on-exec, but dup2 copies onto 1 and 2 without that flag, so only the
    // child's stdout and stderr stay open on it.
    if (!logFile.empty()) fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    m_pid = Spawn(argv, fd);
    if (fd >= 0) close(fd);
}

Process::~Process() { Stop(); }

Process::Process(Process&& other) noexcept : m_pid(other.m_pid), m_nStatus(other.m_nStatus) { other.m_pid = -1; }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Stop();
        m_pid = other.m_pid;
        m_nStatus = other.m_nStatus;
        other.m_pid = -1;
    }
    return *this;
}

bool Process::Running() {
    if (m_pid <= 0) return false;
    int status = 0;
    // Any nonzero result, an exit or an error, counts as ended and clears the pid; a child killed
    // by a signal leaves -1.
    pid_t result = waitpid(m_pid, &status, WNOHANG);
    if (result == 0) return true;
    m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_pid = -1;
    return false;
}

void Process::Kill(int signal) {
    if (m_pid > 0) kill(m_pid, signal);
}

int Process::Wait() {
    if (m_pid > 0) {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
    }
    return m_nStatus;
}

void Process::Stop() {
    if (!Running()) return;
    kill(m_pid, SIGTERM);
    // SIGTERM gets 200 polls 10 ms apart, about 2 s, before SIGKILL.
    for (int i = 0; i < 200 && Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (Running()) {
        kill(m_pid, SIGKILL);
        Wait();
    }
}

int RunCommand(const std::vector<std::string>& argv, std::string* output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = Spawn(argv, fds[1]);
    // The parent's write end must be closed or read never sees end of file; output is drained
    // before waitpid so a child filling the pipe can't block.
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        if (output) output->append(buffer, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pellago::test
