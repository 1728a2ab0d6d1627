/*
 * Starts opentracker on a free port with a whitelist of the given hex info hashes, optionally
 * inside a named network namespace through ip netns exec, and retries up to five times. Announce
 * then sends one HTTP announce over a plain TCP socket and reports whether the answer was a 200.
 */
#include "support/opentracker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support/net_namespace.h"

namespace pellago::test {

// The loopback form: no namespace, bound to 127.0.0.1.
OpenTracker::OpenTracker(const std::vector<std::string>& hexInfoHashes) : OpenTracker(hexInfoHashes, "", "127.0.0.1") {}

OpenTracker::OpenTracker(const std::vector<std::string>& hexInfoHashes, const std::string& ns,
                         const std::string& address)
    : m_strAddress(address) {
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
        std::vector<std::string> argv = {"opentracker", "-i", address, "-p", port, "-P", port, "-d", dir, "-w", "/whitelist"};
        // The prefix keeps the tracker's own arguments unchanged while it runs inside ns.
        if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
        m_process = Process(argv, dir + "/opentracker.log");
        // A port inside another namespace is not reachable from here, so the probe for that case
        // is done by a thread that enters ns.
        bool listening = ns.empty() ? WaitForPort(m_nPort, 5000) : WaitForPortInNamespace(ns, address, m_nPort, 5000);
        m_bOk = listening && m_process.Running();
        if (!m_bOk) m_process.Stop();
    }
}

OpenTracker::~OpenTracker() { m_process.Stop(); }

bool OpenTracker::Announce(const std::string& infoHash, uint16_t port) {
    auto escape = [](const std::string& bytes) {
        std::string out;
        for (unsigned char c : bytes) {
            char hex[4];
            // Every byte, even a letter, is percent-encoded, so infoHash is sent as raw bytes
            // rather than as hex.
            std::snprintf(hex, sizeof hex, "%%%02x", c);
            out += hex;
        }
        return out;
    };
    // 8 characters, the port's digits and the padding make 20: port 6881 gives
    // "-TS0001-6881xxxxxxxx".
    std::string peerId = "-TS0001-" + std::to_string(port) + std::string(12 - std::to_string(port).size(), 'x');
    std::string request = "GET /announce?info_hash=" + escape(infoHash) + "&peer_id=" + escape(peerId) +
                          "&port=" + std::to_string(port) +
                          "&uploaded=0&downloaded=0&left=0&compact=1&event=started HTTP/1.0\r\n"
                          "Host: 127.0.0.1\r\n\r\n";
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_nPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char buffer[1024];
    for (ssize_t n; ok && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    close(fd);
    // Success needs the connect and the whole send to have worked and " 200 " to appear anywhere
    // in the answer.
    return ok && answer.find(" 200 ") != std::string::npos;
}

}  // namespace pellago::test
