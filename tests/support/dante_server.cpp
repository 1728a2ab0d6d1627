#include "support/dante_server.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace pellago::test {

namespace {

// The processes below `root`, from the parent ids in /proc.
std::vector<pid_t> Descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            std::string stat = ReadFile("/proc/" + std::string(entry->d_name) + "/stat");
            // "pid (name) state parent ...": the name may hold anything.
            size_t end = stat.rfind(')');
            if (end == std::string::npos || end + 4 >= stat.size()) continue;
            parents.emplace_back(pid, static_cast<pid_t>(std::atoi(stat.c_str() + end + 4)));
        }
        closedir(proc);
    }
    std::vector<pid_t> found{root};
    for (size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, parent] : parents)
            if (parent == found[i]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

}  // namespace

DanteServer::DanteServer(bool login, Udp udp) {
    if (!HaveProgram("danted")) return;
    const std::string& dir = m_dir.Path();
    for (int attempt = 0; attempt < 5 && !m_bOk; ++attempt) {
        m_nPort = FreePort();
        std::ofstream conf(dir + "/danted.conf", std::ios::trunc);
        conf << "logoutput: " << dir << "/danted.log\n"
             << "internal: 127.0.0.1 port = " << m_nPort << "\n"
             << "external: 127.0.0.1\n"
             << "clientmethod: none\n"
             << "socksmethod: " << (login ? "username" : "none") << "\n";
        // Checking a password reads the shadow file, which needs root.
        if (geteuid() == 0) conf << "user.privileged: root\nuser.unprivileged: nobody\n";
        conf << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
             << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
        // udpassociate: datagrams from the client out; udpreply: the answers back.
        // Each datagram relayed is logged ("iooperation"): a test reads there
        // that traffic went through the relay.
        if (udp == kRelayUdp)
            conf << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpassociate\n"
                    "  log: connect disconnect iooperation }\n"
                 << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpreply\n"
                    "  log: connect disconnect iooperation }\n";
        conf.close();
        m_process = Process({"danted", "-f", dir + "/danted.conf", "-N", "1", "-p", dir + "/danted.pid"},
                            dir + "/stdout.log");
        m_bOk = WaitForPort(m_nPort, 5000) && m_process.Running();
        if (!m_bOk) m_process.Stop();
    }
}

DanteServer::~DanteServer() { m_process.Stop(); }

void DanteServer::Stop() {
    if (!m_process.Running()) return;
    for (pid_t child : Descendants(m_process.Pid())) kill(child, SIGKILL);
    m_process.Stop();
}

std::string DanteServer::Log() const { return ReadFile(m_dir.File("danted.log")) + ReadFile(m_dir.File("stdout.log")); }

}  // namespace pellago::test
