#include "support/nginx_server.h"

#include <unistd.h>

#include <fstream>

namespace pellago::test {

NginxServer::NginxServer(const std::string& root, const std::string& extra, bool tls) : m_bTls(tls) {
    if (!HaveProgram("nginx")) return;
    const std::string& dir = m_dir.Path();
    for (int attempt = 0; attempt < 5 && !m_bOk; ++attempt) {
        m_nPort = FreePort();
        std::ofstream conf(dir + "/nginx.conf", std::ios::trunc);
        // As root the workers would switch to "nobody", who cannot read
        // the test's private folders.
        if (geteuid() == 0) conf << "user root;\n";
        conf << "worker_processes 1;\ndaemon off;\npid " << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/error.log;\n"
             << "events { worker_connections 512; }\n"
             << "http {\n  access_log off;\n  log_format ranges '$uri $http_range';\n"
             // The request as a download manager's report or a browser's
             // hand-over shows it; a log_format cannot go in a server block.
             << "  log_format uri '$request_uri';\n"
             // Each request's answer, for tests that count what a client asked.
             << "  log_format status '$status $uri $http_range';\n"
             << "  log_format bridge '$uri|$http_referer|$http_cookie|$http_user_agent';\n  default_type application/octet-stream;\n"
             << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
             << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
             << "  scgi_temp_path " << dir << "/scgi;\n  sendfile on;\n"
             << "  server {\n    listen 127.0.0.1:" << m_nPort << (tls ? " ssl" : "") << ";\n"
             << "    root " << root << ";\n" << extra << "\n  }\n}\n";
        conf.close();
        m_process = Process({"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
                            dir + "/stdout.log");
        m_bOk = WaitForPort(m_nPort, 5000) && m_process.Running();
        if (!m_bOk) m_process.Stop();
    }
}

NginxServer::~NginxServer() { m_process.Stop(); }

std::string NginxServer::Url(const std::string& path) const {
    return std::string(m_bTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_nPort) + path;
}

std::string NginxServer::ErrorLog() const {
    std::ifstream in(m_dir.Path() + "/error.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace pellago::test
