/*
 * Starts ftp_server.py under /usr/bin/python3 on a port from FreePort. The script logs the
 * commands it receives to a file that Commands reads back, and Url builds addresses on that port.
 */
#include "support/ftp_server.h"

#include <unistd.h>

#include <fstream>

namespace pellago::test {

namespace {

// The system interpreter, which has Debian's python3-pyftpdlib; another
// python on the PATH may not.
constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

FtpServer::FtpServer(const std::string& root, const std::string& user, const std::string& password,
                     const std::string& quirk) {
    // Without the interpreter or an importable pyftpdlib, m_bOk stays false and no server starts.
    if (access(kPython, X_OK) != 0 || RunCommand({kPython, "-c", "import pyftpdlib"}) != 0) return;
    const std::string script = std::string(PELLAGO_SOURCE_DIR) + "/tests/support/ftp_server.py";
    // Up to five tries, each with a port from FreePort. A try counts only when the port accepts
    // within 5 seconds and the script still runs; otherwise the script is stopped.
    for (int attempt = 0; attempt < 5 && !m_bOk; ++attempt) {
        m_nPort = FreePort();
        m_process = Process({kPython, script, "--port", std::to_string(m_nPort), "--root", root, "--log",
                             m_dir.File("commands.log"), "--user", user, "--password", password, "--quirk", quirk},
                            m_dir.File("stdout.log"));
        m_bOk = WaitForPort(m_nPort, 5000) && m_process.Running();
        if (!m_bOk) m_process.Stop();
    }
}

FtpServer::~FtpServer() { m_process.Stop(); }

std::string FtpServer::Url(const std::string& path, const std::string& login) const {
    return "ftp://" + (login.empty() ? std::string() : login + "@") + "127.0.0.1:" + std::to_string(m_nPort) + path;
}

std::vector<std::string> FtpServer::Commands() const {
    std::vector<std::string> commands;
    std::ifstream in(m_dir.File("commands.log"));
    std::string line;
    while (std::getline(in, line)) {
        // Keeps only lines holding "] <- " and takes the text after those five characters.
        size_t at = line.find("] <- ");
        if (at != std::string::npos) commands.push_back(line.substr(at + 5));
    }
    return commands;
}

}  // namespace pellago::test
