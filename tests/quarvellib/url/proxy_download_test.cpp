#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/engine_settings.h"
#include "core/error_codes.h"
#include "core/network_thread.h"
#include "net/network_settings.h"
#include "support/dante_server.h"
#include "support/nginx_server.h"
#include "support/system_user.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/tinyproxy_server.h"
#include "source_harness.h"
#include "url/http_source_connection.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

// One HTTP source connection on an engine thread of its own, keeping the body.
using Download = SourceHarness<HttpSourceConnection>;

// nginx twice, plain and over TLS with a certificate of the test's own CA
// (trusted through the CA file setting), serving the same file.
class ProxyDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        EngineSettings::Instance().ResetForTest();
        // One quick retry keeps the refusals short.
        EngineSettings::Instance().SetRetryTimes(1);
        EngineSettings::Instance().SetRetryInterval(1);
        if (!m_certificates.Ok()) GTEST_SKIP() << m_certificates.Why();
        auto issued = m_certificates.Issue("origin", "IP:127.0.0.1");
        if (issued.m_strKey.empty()) GTEST_SKIP() << m_certificates.Why();
        EngineSettings::Instance().SetCaFile(m_certificates.CaFile());
        WriteRandomFile(m_root.File("file.bin"), 200000, 5);
        m_strFile = ReadFile(m_root.File("file.bin"));
        // Shows what an origin would learn of the proxy login.
        const std::string echo = "location = /proxy-login { return 200 \"$http_proxy_authorization\"; }\n";
        m_pPlain = std::make_unique<NginxServer>(m_root.Path(), echo);
        m_pTls = std::make_unique<NginxServer>(m_root.Path(), issued.NginxLines() + echo, true);
        if (!m_pPlain->Ok() || !m_pTls->Ok()) GTEST_SKIP() << "nginx did not start";
    }
    void TearDown() override {
        NetworkSettings::Instance().SetProxy(kProxyNone, "", 0);
        NetworkSettings::Instance().SetProxyLogin("", "");
        EngineSettings::Instance().ResetForTest();
    }
    static void UseProxy(int32_t type, uint16_t port, const std::string& user, const std::string& password) {
        NetworkSettings::Instance().SetProxy(type, "127.0.0.1", port);
        NetworkSettings::Instance().SetProxyLogin(user, password);
    }

    TestCertificates m_certificates;
    TempDir m_root;
    std::string m_strFile;
    std::unique_ptr<NginxServer> m_pPlain;
    std::unique_ptr<NginxServer> m_pTls;
};

TEST_F(ProxyDownloadTest, HttpProxyWithLogin) {
    TinyproxyServer proxy("alice", "pa55word");
    if (!proxy.Ok()) GTEST_SKIP() << "tinyproxy did not start";
    UseProxy(kProxyHttp, proxy.Port(), "alice", "pa55word");

    // tinyproxy refuses a request line without the absolute URL, and any
    // request without the login.
    Download plain;
    EXPECT_EQ(plain.Run(m_pPlain->Url("/file.bin")), 0) << proxy.Log();
    EXPECT_TRUE(plain.m_strBody == m_strFile);

    // https goes through CONNECT; the login is for the proxy, never inside the tunnel.
    Download tunnelled;
    EXPECT_EQ(tunnelled.Run(m_pTls->Url("/file.bin")), 0) << proxy.Log();
    EXPECT_TRUE(tunnelled.m_strBody == m_strFile);
    Download echo;
    EXPECT_EQ(echo.Run(m_pTls->Url("/proxy-login")), 0);
    EXPECT_EQ(echo.m_strBody, "");

    UseProxy(kProxyHttp, proxy.Port(), "alice", "wrong");
    Download refusedTunnel;
    EXPECT_EQ(refusedTunnel.Run(m_pTls->Url("/file.bin")), kErrorProxyServerRejected);
    Download refusedRequest;
    EXPECT_EQ(refusedRequest.Run(m_pPlain->Url("/file.bin")), kErrorHttpClientError4xx);
}

TEST_F(ProxyDownloadTest, HttpsThroughSocks5WithLogin) {
    SystemUser user;
    if (!user.Ok()) GTEST_SKIP() << "no throwaway system user for dante's login check: " << user.Why();
    DanteServer dante(true);
    if (!dante.Ok()) GTEST_SKIP() << "danted did not start";
    UseProxy(kProxySocks5, dante.Port(), user.Name(), user.Password());

    Download download;
    EXPECT_EQ(download.Run(m_pTls->Url("/file.bin")), 0) << dante.Log();
    EXPECT_TRUE(download.m_strBody == m_strFile);
}

}  // namespace
