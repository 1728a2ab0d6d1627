/*
 * Tests TLS streams against real nginx servers and against a hand-driven OpenSSL server.
 * TlsServers is built once per suite: it issues certificates, writes a file to serve and starts
 * four nginx instances, each with a different certificate setup. When any of that fails, every
 * test skips with the recorded reason. Each case builds a stream stack inside StreamRun, sends an
 * HTTP GET and compares the result code and received bytes. The CA file and verify flag are set on
 * the EngineSettings singleton, and TearDown resets them between tests. HandMadeTlsServer cuts the
 * handshake into pieces to check that bytes held inside the TLS layer are still reported as
 * readable.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/engine_settings.h"
#include "core/error_codes.h"
#include "net/network_settings.h"
#include "net/tcp_stream.h"
#include "net/tls_stream.h"
#include "quarvellib/net/stream_harness.h"
#include "support/daemon.h"
#include "support/nginx_server.h"
#include "support/test_certificates.h"
#include "support/temp_dir.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

// Subject alternative names covering both ways the tests name the server, by address and as
// localhost, so a certificate issued with these passes the host check for either.
const std::string kAllNames = "IP:127.0.0.1,DNS:localhost";

std::string Get(const std::string& path) {
    // Connection: close makes nginx end the stream after the response, which is what lets
    // StreamRun's Run return 0 instead of timing out.
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string Body(const std::string& response) {
    // Everything after the first blank line; empty when no complete head arrived, as after a
    // failed connection.
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Four nginx servers over TLS, one per kind of certificate, shared by the
// tests of this file.
class TlsServers {
public:
    TlsServers() {
        if (!m_certificates.Ok()) {
            m_strWhy = m_certificates.Why();
            return;
        }
        WriteRandomFile(m_root.File("file.bin"), 300000, 11);
        // The file is read back from disk, so the tests compare downloads with the served bytes
        // and do not depend on how the generator used its arguments.
        m_strFile = ReadFile(m_root.File("file.bin"));
        // nginx answers /sni with the server name the client sent in its hello, and an empty body
        // when none was sent.
        const std::string locations = "location = /sni { return 200 \"$ssl_server_name\"; }\n";
        auto valid = m_certificates.Issue("valid", kAllNames);
        auto expired = m_certificates.Issue("expired", kAllNames, true);
        auto otherHost = m_certificates.Issue("other", "DNS:wrong.example");
        // An empty key means issuing failed; the helper's reason becomes the skip message for
        // every test.
        if (valid.m_strKey.empty() || expired.m_strKey.empty() || otherHost.m_strKey.empty()) {
            m_strWhy = m_certificates.Why();
            return;
        }
        m_pValid = std::make_unique<NginxServer>(m_root.Path(), valid.NginxLines() + locations, true);
        m_pExpired = std::make_unique<NginxServer>(m_root.Path(), expired.NginxLines() + locations, true);
        m_pOtherHost = std::make_unique<NginxServer>(m_root.Path(), otherHost.NginxLines() + locations, true);
        // optional_no_ca makes nginx request a client certificate without requiring one, so the
        // client has to deal with the request itself.
        m_pAsksForClient = std::make_unique<NginxServer>(
            m_root.Path(), valid.NginxLines() + "ssl_verify_client optional_no_ca;\n" + locations, true);
        // One server failing marks the whole fixture as not Ok, and SetUp then skips each test
        // instead of failing it.
        if (!m_pValid->Ok() || !m_pExpired->Ok() || !m_pOtherHost->Ok() || !m_pAsksForClient->Ok())
            m_strWhy = "nginx did not start";
    }
    bool Ok() const { return m_strWhy.empty(); }

    TestCertificates m_certificates;
    TempDir m_root;
    std::string m_strFile;
    std::string m_strWhy;
    std::unique_ptr<NginxServer> m_pValid, m_pExpired, m_pOtherHost, m_pAsksForClient;
};

class TlsStreamTest : public ::testing::Test {
protected:
    // Built once and shared by every test of the suite; deleting it in TearDownTestSuite releases
    // the servers and the temporary directory.
    static void SetUpTestSuite() { s_pServers = new TlsServers; }
    static void TearDownTestSuite() {
        delete s_pServers;
        s_pServers = nullptr;
    }
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body, so the tests dereference the server pointers
        // only when all four servers started.
        if (!s_pServers->Ok()) GTEST_SKIP() << s_pServers->m_strWhy;
    }
    // Tests change the singleton's CA file and verify flag; resetting them here keeps one test's
    // settings out of the next.
    void TearDown() override { EngineSettings::Instance().ResetForTest(); }

    static TlsServers* s_pServers;
};

TlsServers* TlsStreamTest::s_pServers = nullptr;

// The stack the engine builds for an https URL without a proxy.
StreamRun::Factory Https(uint16_t port) {
    return [port](NetworkThread* thread) {
        // A default ProxySettings is passed explicitly, so the stack is built for a direct
        // connection whatever the engine's proxy settings are.
        ProxySettings direct;
        return NetworkSettings::Instance().CreateStream(thread, Endpoint("127.0.0.1", port), true, &direct);
    };
}

// TLS straight over TCP to 127.0.0.1, checking the certificate against `host`.
StreamRun::Factory TlsTo(uint16_t port, const std::string& host, const TlsOptions& options) {
    return [=](NetworkThread* thread) {
        // The TlsStream owns the TcpStream beneath it. `host` is only the name checked against the
        // certificate; the socket always goes to 127.0.0.1.
        return std::make_unique<TlsStream>(thread, std::make_unique<TcpStream>(thread, Endpoint("127.0.0.1", port)),
                                           host, options);
    };
}

TEST_F(TlsStreamTest, CertificateChecks) {
    TlsServers& s = *s_pServers;
    const std::string ca = s.m_certificates.CaFile();
    struct Case {
        const char* what;
        NginxServer* server;
        std::string caFile;
        bool verify;
        int32_t expect;
    } cases[] = {
        {"valid, CA not trusted", s.m_pValid.get(), "", true, kErrorSslPostConnectionCheckFailed},
        {"valid, CA file", s.m_pValid.get(), ca, true, 0},
        {"expired", s.m_pExpired.get(), ca, true, kErrorSslPostConnectionCheckFailed},
        {"other host name", s.m_pOtherHost.get(), ca, true, kErrorSslPostConnectionCheckFailed},
        {"expired, checking off", s.m_pExpired.get(), "", false, 0},
        {"other host name, checking off", s.m_pOtherHost.get(), "", false, 0},
        {"server asks for a client certificate", s.m_pAsksForClient.get(), ca, true,
         kErrorSslIncompleteCredentials},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before Run, so the stream built inside Run sees them. The first case leaves the CA
        // file empty while verification is on, so the test CA is not trusted.
        EngineSettings::Instance().SetCaFile(c.caFile);
        EngineSettings::Instance().SetVerifyPeer(c.verify);
        StreamRun run;
        EXPECT_EQ(run.Run(Https(c.server->Port()), Get("/file.bin")), c.expect);
        // m_bConnected is set only in OnStreamConnected, so a failed check must end the stream
        // before the owner ever hears of a connection.
        EXPECT_EQ(run.m_bConnected, c.expect == 0);
        if (c.expect == 0) {
            EXPECT_EQ(run.m_strReceived.substr(0, 15), "HTTP/1.1 200 OK");
            // EXPECT_TRUE on == instead of EXPECT_EQ keeps gtest from printing two 300000-byte
            // strings when they differ.
            EXPECT_TRUE(Body(run.m_strReceived) == s.m_strFile);
        }
    }
}

TEST_F(TlsStreamTest, ServerNameIsSentAndChecked) {
    TlsServers& s = *s_pServers;
    TlsOptions options;
    options.m_strCaFile = s.m_certificates.CaFile();

    StreamRun named;
    // The name is sent in the hello and nginx echoes it back in the body.
    EXPECT_EQ(named.Run(TlsTo(s.m_pValid->Port(), "localhost", options), Get("/sni")), 0);
    EXPECT_EQ(Body(named.m_strReceived), "localhost");

    StreamRun numeric;  // no name may be sent for an address
    EXPECT_EQ(numeric.Run(TlsTo(s.m_pValid->Port(), "127.0.0.1", options), Get("/sni")), 0);
    EXPECT_EQ(Body(numeric.m_strReceived), "");

    StreamRun wrongName;
    // This certificate names only wrong.example, so checking it against localhost fails even
    // though its CA is trusted.
    EXPECT_EQ(wrongName.Run(TlsTo(s.m_pOtherHost->Port(), "localhost", options), Get("/sni")),
              kErrorSslPostConnectionCheckFailed);
}

// ---- a TLS server run by hand, for how its bytes are cut ----

std::string Drain(BIO* bio) {
    // Reads the memory BIO until it is empty; BIO_read returns 0 or less once nothing is buffered,
    // which ends the loop.
    std::string out;
    char chunk[4096];
    int n;
    while ((n = BIO_read(bio, chunk, sizeof chunk)) > 0) out.append(chunk, n);
    return out;
}

bool SendAll(int fd, const std::string& bytes) {
    // A single send: a short write counts as false and is not retried, and the callers ignore the
    // result.
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Accepts one connection and answers the handshake with its first flight
// cut in two, 150 ms apart; then `greeting` goes out in the same segment
// as the server's last handshake bytes, followed by close_notify.
class HandMadeTlsServer {
public:
    HandMadeTlsServer(const TestCertificates::Issued& certificate, int maxVersion, std::string greeting)
        : m_strGreeting(std::move(greeting)) {
        m_pContext = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(m_pContext, certificate.m_strCertificate.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(m_pContext, certificate.m_strKey.c_str(), SSL_FILETYPE_PEM);
        // Capping the version lets the test force TLS 1.2 or allow TLS 1.3 for one run.
        SSL_CTX_set_max_proto_version(m_pContext, maxVersion);
        m_listener = ListenOnLoopback(&m_nPort, 4);
        // Serving starts in the constructor, so the destructor's join waits until the one
        // connection has been handled or the accept wait has timed out.
        m_thread = std::thread([this] { Serve(); });
    }
    ~HandMadeTlsServer() {
        m_thread.join();
        close(m_listener);
        SSL_CTX_free(m_pContext);
    }
    uint16_t Port() const { return m_nPort; }

private:
    void Serve() {
        pollfd waiting{m_listener, POLLIN, 0};
        // Waits up to 10 s for the client; on a time-out Serve returns without accepting anything.
        if (poll(&waiting, 1, 10000) <= 0) return;
        int fd = accept(m_listener, nullptr, nullptr);
        SSL* ssl = SSL_new(m_pContext);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        // Memory BIOs in place of the socket let the test decide when, and in what pieces, the
        // encrypted bytes reach the client.
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
        bool split = true;
        for (;;) {
            // Each pass takes the handshake as far as the client bytes received so far allow, then
            // collects whatever OpenSSL has written.
            int result = SSL_do_handshake(ssl);
            std::string flight = Drain(out);
            if (result == 1) {
                SSL_write(ssl, m_strGreeting.data(), static_cast<int>(m_strGreeting.size()));
                // The greeting is encrypted into the same BIO after the final flight, so both go
                // out in one send and the client gets application data in the segment that ends
                // the handshake.
                SendAll(fd, flight + Drain(out));
                SSL_shutdown(ssl);
                // close_notify goes out in its own send; it is what makes the client's read return
                // 0 and the run end.
                SendAll(fd, Drain(out));
                break;
            }
            // Anything other than waiting for more client bytes ends the session.
            if (SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ) break;
            // Only the first flight longer than one byte is split. A 3000-byte flight, for
            // example, goes out as 1500 bytes, then a 150 ms pause, then the other 1500.
            if (split && flight.size() > 1) {
                split = false;
                SendAll(fd, flight.substr(0, flight.size() / 2));
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                SendAll(fd, flight.substr(flight.size() / 2));
            } else if (!flight.empty()) {
                SendAll(fd, flight);
            }
            pollfd readable{fd, POLLIN, 0};
            // Waits up to 10 s for the client's next flight and feeds it into the input BIO for
            // the next handshake step.
            if (poll(&readable, 1, 10000) <= 0) break;
            char chunk[16384];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            BIO_write(in, chunk, static_cast<int>(n));
        }
        SSL_free(ssl);
        close(fd);
    }

    SSL_CTX* m_pContext;
    int m_listener;
    uint16_t m_nPort = 0;
    std::string m_strGreeting;
    std::thread m_thread;
};

TEST_F(TlsStreamTest, HandshakeInPiecesAndDataWithItsLastRecord) {
    TlsServers& s = *s_pServers;
    auto certificate = s.m_certificates.Issue("handmade", kAllNames);
    TlsOptions options;
    options.m_strCaFile = s.m_certificates.CaFile();
    // With TLS 1.2 the server's Finished is its last handshake record and
    // the greeting shares its segment; TLS 1.3 sends it after the tickets.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        HandMadeTlsServer server(certificate, version, "hello from the server");
        StreamRun run;
        // One byte per report: bytes kept inside the TLS layer must be
        // reported again, since the socket has nothing new to say.
        run.m_nReadSize = 1;
        run.m_nReadsPerReport = 1;
        // No request is sent, since the server speaks first. Run returns 0 only when close_notify
        // arrives after the greeting has been read one byte per report.
        EXPECT_EQ(run.Run(TlsTo(server.Port(), "127.0.0.1", options)), 0);
        EXPECT_TRUE(run.m_bConnected);
        EXPECT_EQ(run.m_strReceived, "hello from the server");
    }
}

}  // namespace
