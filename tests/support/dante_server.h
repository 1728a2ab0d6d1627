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
// (see SystemUser); otherwise it asks for nothing.
class DanteServer {
public:
    explicit DanteServer(bool login = false);
    ~DanteServer();
    bool Ok() const { return m_bOk; }
    uint16_t Port() const { return m_nPort; }
    std::string Log() const;

private:
    TempDir m_dir;
    Process m_process;
    uint16_t m_nPort = 0;
    bool m_bOk = false;
};

}  // namespace pellago::test
