#pragma once
#include <cstdint>
#include <string>

#include "support/daemon.h"
#include "support/temp_dir.h"

namespace pellago::test {

// lighttpd on 127.0.0.1 with a generated configuration, serving `root`.
// `extra` is appended to the configuration (conditionals such as
// $HTTP["url"] =~ "^/slow/" { connection.kbytes-per-second = 64 }).
// Each request is logged as "STATUS BYTES URL" (AccessLog).
class LighttpdServer {
public:
    explicit LighttpdServer(const std::string& root, const std::string& extra = "");
    ~LighttpdServer();
    bool Ok() const { return m_bOk; }
    uint16_t Port() const { return m_nPort; }
    std::string Url(const std::string& path) const;
    std::string AccessLog() const;
    std::string ErrorLog() const;

private:
    TempDir m_dir;
    Process m_process;
    uint16_t m_nPort = 0;
    bool m_bOk = false;
};

}  // namespace pellago::test
