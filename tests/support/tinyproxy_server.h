#pragma once
#include <cstdint>
#include <string>

#include "support/daemon.h"
#include "support/temp_dir.h"

namespace pellago::test {

// tinyproxy on 127.0.0.1 with a generated configuration: a plain HTTP
// proxy that also opens CONNECT tunnels to any port. With a user it asks
// for Basic proxy credentials.
class TinyproxyServer {
public:
    explicit TinyproxyServer(const std::string& user = "", const std::string& password = "");
    ~TinyproxyServer();
    bool Ok() const { return m_bOk; }
    uint16_t Port() const { return m_nPort; }
    // What it logged, one line per request among others.
    std::string Log() const;

private:
    TempDir m_dir;
    Process m_process;
    uint16_t m_nPort = 0;
    bool m_bOk = false;
};

}  // namespace pellago::test
