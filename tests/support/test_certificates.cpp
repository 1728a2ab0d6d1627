/*
 * Builds a throwaway certificate authority in its own temporary folder with the openssl command,
 * then signs server certificates with it. Issue relies on the CA key, certificate and
 * configuration the constructor writes, so Ok() must be true first. Either step leaves its reason
 * for failing in m_strWhy.
 */
#include "support/test_certificates.h"

#include "support/daemon.h"

namespace pellago::test {

std::string TestCertificates::Issued::NginxLines() const {
    return "ssl_certificate " + m_strCertificate + ";\nssl_certificate_key " + m_strKey + ";\n";
}

TestCertificates::TestCertificates() {
    if (!HaveProgram("openssl")) {
        m_strWhy = "the openssl command is missing";
        return;
    }
    const std::string& dir = m_dir.Path();
    // openssl ca keeps its database of issued certificates in index.txt and takes the next serial
    // number from serial, so both must exist before the first signing.
    WriteFile(dir + "/index.txt", "");
    WriteFile(dir + "/serial", "01\n");
    // `openssl ca` rather than `x509 -req`: only it can set a start date in the past.
    WriteFile(dir + "/ca.cnf", "[ca]\ndefault_ca = test_ca\n[test_ca]\ndatabase = " + dir +
                                   "/index.txt\nnew_certs_dir = " + dir + "\nserial = " + dir +
                                   "/serial\ndefault_md = sha256\npolicy = any_name\ncopy_extensions = copy\n"
                                   "unique_subject = no\n[any_name]\ncommonName = supplied\n");
    std::string output;
    // A self-signed P-256 authority valid for 30 days. It is marked as a CA, may sign
    // certificates, and its key has no passphrase.
    int status = RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "30", "-subj",
                             "/CN=Pellago Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"},
                            &output);
    if (status != 0) {
        m_strWhy = "making the CA failed: " + output;
        return;
    }
    m_bOk = true;
}

TestCertificates::Issued TestCertificates::Issue(const std::string& name, const std::string& altNames, bool expired) {
    const std::string& dir = m_dir.Path();
    // The running count keeps each call's files apart: issuing "server" twice gives server1 and
    // then server2.
    std::string base = dir + "/" + name + std::to_string(++m_nSerial);
    Issued issued;
    std::string output;
    if (RunCommand({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name, "-addext",
                    "subjectAltName=" + altNames},
                   &output) != 0) {
        // The returned Issued keeps empty paths.
        m_strWhy = "certificate request failed: " + output;
        return issued;
    }
    // copy_extensions = copy in ca.cnf carries the request's subjectAltName into the certificate,
    // and unique_subject = no lets the same name be signed again.
    std::vector<std::string> sign = {"openssl", "ca", "-batch", "-notext", "-config", dir + "/ca.cnf", "-cert",
                                     dir + "/ca.crt", "-keyfile", dir + "/ca.key", "-in", base + ".csr",
                                     "-out", base + ".crt"};
    // Fixed dates in the past give a certificate that has already expired whenever the test runs.
    if (expired) {
        sign.insert(sign.end(), {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"});
    } else {
        sign.insert(sign.end(), {"-days", "30"});
    }
    if (RunCommand(sign, &output) != 0) {
        m_strWhy = "signing failed: " + output;
        return issued;
    }
    issued.m_strCertificate = base + ".crt";
    issued.m_strKey = base + ".key";
    return issued;
}

}  // namespace pellago::test
