#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/temp_dir.h"

namespace pellago::test {

// pyftpdlib (run by /usr/bin/python3) on 127.0.0.1, serving `root` to the
// anonymous user and to `user` with `password`. `quirk` makes it misbehave
// in one named way (see ftp_server.py).
class FtpServer {
public:
    FtpServer(const std::string& root, const std::string& user, const std::string& password,
              const std::string& quirk = "");
    ~FtpServer();
    bool Ok() const { return m_bOk; }
    uint16_t Port() const { return m_nPort; }
    // "ftp://" + login + "@" (when given) + "127.0.0.1:port" + path
    std::string Url(const std::string& path, const std::string& login = "") const;
    // The commands clients sent, in order, as logged (PASS with its
    // argument masked).
    std::vector<std::string> Commands() const;

private:
    TempDir m_dir;
    Process m_process;
    uint16_t m_nPort = 0;
    bool m_bOk = false;
};

}  // namespace pellago::test
