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
    ~OpenTracker();
    bool Ok() const { return m_bOk; }
    uint16_t Port() const { return m_nPort; }
    std::string HttpUrl() const { return "http://127.0.0.1:" + std::to_string(m_nPort) + "/announce"; }
    std::string UdpUrl() const { return "udp://127.0.0.1:" + std::to_string(m_nPort) + "/announce"; }
    // Announces a peer on 127.0.0.1:port for the info hash (20 bytes) as a
    // seed, over HTTP: for test peers that speak no tracker protocol.
    bool Announce(const std::string& infoHash, uint16_t port);

private:
    TempDir m_dir;
    Process m_process;
    uint16_t m_nPort = 0;
    bool m_bOk = false;
};

}  // namespace pellago::test
