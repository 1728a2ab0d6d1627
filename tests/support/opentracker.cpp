#include "support/opentracker.h"

#include <sys/stat.h>

#include <fstream>

namespace pellago::test {

OpenTracker::OpenTracker(const std::vector<std::string>& hexInfoHashes) {
    if (!HaveProgram("opentracker")) return;
    const std::string& dir = m_dir.Path();
    // Run as root it drops to "nobody" inside its new root: both must be readable.
    chmod(dir.c_str(), 0755);
    {
        std::ofstream list(dir + "/whitelist");
        for (const std::string& hash : hexInfoHashes) list << hash << "\n";
    }
    chmod((dir + "/whitelist").c_str(), 0644);
    for (int attempt = 0; attempt < 5 && !m_bOk; ++attempt) {
        m_nPort = FreePort();
        std::string port = std::to_string(m_nPort);
        // It changes its root to `dir` before it reads the list, hence "/whitelist".
        m_process = Process({"opentracker", "-i", "127.0.0.1", "-p", port, "-P", port, "-d", dir, "-w", "/whitelist"},
                            dir + "/opentracker.log");
        m_bOk = WaitForPort(m_nPort, 5000) && m_process.Running();
        if (!m_bOk) m_process.Stop();
    }
}

OpenTracker::~OpenTracker() { m_process.Stop(); }

}  // namespace pellago::test
