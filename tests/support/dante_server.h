#pragma once
#include <cstdint>
#include <string>

#include "support/daemon.h"
#include "support/temp_dir.h"

namespace pellago::test {

// danted on 127.0.0.1 with a generated configuration, speaking SOCKS4 and
// SOCKS5 towards 127.0.0.0/8. Not SOCKS4a: dante 1.4 takes the 0.0.0.1 of
// a 4a request for the address to connect to. With `login` it asks for the
// user/password method (SOCKS5 only), checked against the system's users
// (see SystemUser); otherwise it asks for nothing. UDP ASSOCIATE is
// refused ("not allowed by ruleset") unless `udp` is kRelayUdp; the relay
// then carries datagrams between the client and 127.0.0.0/8 only.
class DanteServer {
public:
    enum Udp { kNoUdp, kRelayUdp };

    explicit DanteServer(bool login = false, Udp udp = kNoUdp);
    ~DanteServer();
    bool Ok() const { return m_bOk; }
    // Ends the proxy and every process it started, at once: the clients'
    // connections close. (On SIGTERM alone, a child that carries a UDP
    // association keeps it until the client closes it.)
    void Stop();
    uint16_t Port() const { return m_nPort; }
    std::string Log() const;

private:
    TempDir m_dir;
    Process m_process;
    uint16_t m_nPort = 0;
    bool m_bOk = false;
};

}  // namespace pellago::test
