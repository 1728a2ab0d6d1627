/*
 * Starts lighttpd in the foreground on a free loopback port, with a configuration written into its
 * own temporary folder, and exposes its URLs and log files. It retries with fresh ports, and Ok()
 * stays false when the program is absent or every try failed.
 */
#include "support/lighttpd_server.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace pellago::test {

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    // A missing file leaves the stream failed, so the result is just an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

LighttpdServer::LighttpdServer(const std::string& root, const std::string& extra) {
    if (!HaveProgram("lighttpd")) return;
    const std::string& dir = m_dir.Path();
    // Up to five tries, each with a new port and a rewritten configuration: a port from FreePort
    // can be taken by another process before lighttpd binds it.
    for (int attempt = 0; attempt < 5 && !m_bOk; ++attempt) {
        m_nPort = FreePort();
        std::ofstream conf(dir + "/lighttpd.conf", std::ios::trunc);
        conf << "server.modules = (\"mod_accesslog\")\n"
             << "server.document-root = \"" << root << "\"\n"
             << "server.bind = \"127.0.0.1\"\nserver.port = " << m_nPort << "\n"
             << "server.errorlog = \"" << dir << "/error.log\"\n"
             << "accesslog.filename = \"" << dir << "/access.log\"\n"
             << "accesslog.format = \"%s %b %U\"\n"
             << "server.upload-dirs = (\"" << dir << "\")\n"
             << "mimetype.assign = (\"\" => \"application/octet-stream\")\n"
             << extra << "\n";
        conf.close();
        // -D keeps lighttpd in the foreground, so the Process is the server itself and Stop ends
        // it.
        m_process = Process({"lighttpd", "-D", "-f", dir + "/lighttpd.conf"}, dir + "/stdout.log");
        // Running() is checked after the port answers, so a port held by another process does not
        // count as success when ours has exited.
        m_bOk = WaitForPort(m_nPort, 5000) && m_process.Running();
        if (!m_bOk) m_process.Stop();
    }
}

LighttpdServer::~LighttpdServer() { m_process.Stop(); }

std::string LighttpdServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_nPort) + path;
}

std::string LighttpdServer::AccessLog() const { return ReadAll(m_dir.Path() + "/access.log"); }

std::string LighttpdServer::ErrorLog() const {
    return ReadAll(m_dir.Path() + "/error.log") + ReadAll(m_dir.Path() + "/stdout.log");
}

}  // namespace pellago::test
