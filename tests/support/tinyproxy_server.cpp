#include "support/tinyproxy_server.h"

#include <fstream>

namespace pellago::test {

TinyproxyServer::TinyproxyServer(const std::string& user, const std::string& password) {
    if (!HaveProgram("tinyproxy")) return;
    const std::string& dir = m_dir.Path();
    for (int attempt = 0; attempt < 5 && !m_bOk; ++attempt) {
        m_nPort = FreePort();
        std::ofstream conf(dir + "/tinyproxy.conf", std::ios::trunc);
        // Without ConnectPort lines every port may be tunnelled to.
        conf << "Port " << m_nPort << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 50\n"
             << "Allow 127.0.0.1\nDisableViaHeader Yes\n";
        if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
        conf.close();
        // -d: stays in the foreground and logs to its standard error.
        m_process = Process({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, dir + "/tinyproxy.log");
        m_bOk = WaitForPort(m_nPort, 5000) && m_process.Running();
        if (!m_bOk) m_process.Stop();
    }
}

TinyproxyServer::~TinyproxyServer() { m_process.Stop(); }

std::string TinyproxyServer::Log() const { return ReadFile(m_dir.File("tinyproxy.log")); }

}  // namespace pellago::test
