#pragma once
#include <cstdint>
#include <string>

#include "support/daemon.h"
#include "support/temp_dir.h"

namespace pellago::test {

// nginx on 127.0.0.1 with a generated configuration, serving `root`.
// `extra` is added inside the server block (locations, return rules,
// "max_ranges 0;", TLS settings...).
class NginxServer {
public:
    explicit NginxServer(const std::string& root, const std::string& extra = "", bool tls = false);
    ~NginxServer();
    bool Ok() const { return m_bOk; }
    uint16_t Port() const { return m_nPort; }
    // The master process; its worker is its child.
    pid_t Pid() { return m_process.Pid(); }
    std::string Url(const std::string& path) const;
    std::string ErrorLog() const;

private:
    TempDir m_dir;
    Process m_process;
    uint16_t m_nPort = 0;
    bool m_bTls;
    bool m_bOk = false;
};

}  // namespace pellago::test
