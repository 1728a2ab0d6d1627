#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pellago::test {

// A loopback port that was free a moment ago.
uint16_t FreePort();
// A listening TCP socket on 127.0.0.1 at a port the system picks.
int ListenOnLoopback(uint16_t* port, int backlog = 64);
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(uint16_t port, int timeoutMs = 10000);
// Whether a program is on the PATH (tests skip when a daemon is missing).
bool HaveProgram(const std::string& name);

// A child process, stopped (SIGTERM, then SIGKILL) and reaped at the end.
class Process {
public:
    Process() = default;
    explicit Process(const std::vector<std::string>& argv, const std::string& logFile = "");
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    pid_t Pid() const { return m_pid; }
    bool Running();
    void Stop();
    void Kill(int signal);
    // Exit status after the process ended (-1 while running or when killed).
    int Wait();

private:
    pid_t m_pid = -1;
    int m_nStatus = -1;
};

// Runs a command to its end; returns the exit status and fills `output`
// with what it printed on stdout and stderr.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace pellago::test
