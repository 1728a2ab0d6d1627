#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/temp_dir.h"

namespace pellago::test {

// opentracker on 127.0.0.1, HTTP and UDP on the same port, serving only the
// info hashes given (40 hex digits each): Debian's build answers nothing
// else.
class OpenTracker {
public:
    explicit OpenTracker(const std::vector<std::string>& hexInfoHashes);
    // The same inside the named network namespace `ns`, listening on
    // `address` (one of that namespace's own).
    OpenTracker(const std::vector<std::string>& hexInfoHashes, const std::string& ns, const std::string& address);
    ~OpenTracker();
    bool Ok() const { return m_bOk; }
    uint16_t Port() const { return m_nPort; }
    std::string HttpUrl() const { return "http://" + m_strAddress + ":" + std::to_string(m_nPort) + "/announce"; }
    std::string UdpUrl() const { return "udp://" + m_strAddress + ":" + std::to_string(m_nPort) + "/announce"; }
    // Announces a peer on 127.0.0.1:port for the info hash (20 bytes) as a
    // seed, over HTTP: for test peers that speak no tracker protocol (a
    // tracker on loopback only).
    bool Announce(const std::string& infoHash, uint16_t port);

private:
    TempDir m_dir;
    Process m_process;
    std::string m_strAddress = "127.0.0.1";
    uint16_t m_nPort = 0;
    bool m_bOk = false;
};

}  // namespace pellago::test
