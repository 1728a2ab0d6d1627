#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace pellago::cli {

// The media player of --player: the command split at spaces, with the URL
// as its last argument, run without a shell (nothing in the URL or the
// command is ever interpreted).
class PlayerProcess {
public:
    ~PlayerProcess();
    static std::vector<std::string> Arguments(const std::string& command, const std::string& url);
    bool Start(const std::string& command, const std::string& url);
    // True once it has ended (its status is then kept).
    bool Ended();
    int Status() const { return m_nStatus; }
    // Readable once it has ended, so a wait can include it; -1 when it is
    // not running or the kernel has no process descriptors.
    int EndDescriptor() const { return m_nPidFd; }
    // Ends it (SIGTERM) if it still runs, and waits.
    void Stop();

private:
    void CloseDescriptor();

    pid_t m_nPid = -1;
    int m_nPidFd = -1;
    int m_nStatus = 0;
};

}  // namespace pellago::cli
