#pragma once
#include <string>

#include "support/temp_dir.h"

namespace pellago::test {

// A certificate authority of the test's own, made with the openssl
// command, and server certificates it signs.
class TestCertificates {
public:
    struct Issued {
        std::string m_strCertificate;  // PEM files
        std::string m_strKey;
        // Lines for an nginx server block that serves this certificate.
        std::string NginxLines() const;
    };

    TestCertificates();
    bool Ok() const { return m_bOk; }
    const std::string& Why() const { return m_strWhy; }
    // The authority's certificate, to trust through a CA file setting.
    std::string CaFile() const { return m_dir.File("ca.crt"); }
    // `altNames` as openssl writes subjectAltName ("IP:127.0.0.1,DNS:localhost").
    // An expired certificate was valid for one day in 2020. Empty files on failure.
    Issued Issue(const std::string& name, const std::string& altNames, bool expired = false);

private:
    TempDir m_dir;
    int m_nSerial = 0;
    bool m_bOk = false;
    std::string m_strWhy;
};

}  // namespace pellago::test
