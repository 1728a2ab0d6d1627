/*
 * Runs HttpSourceConnection end to end through SourceHarness, which takes a URL or a UrlDataSource
 * and an optional start position. Run returns the error code and exposes the length, the first
 * offset, the body, the name, the connection and the source. One group runs against a local nginx
 * for real ranges, redirects and status codes. The other uses a ScriptedServer that sends
 * hand-written replies. Every test resets EngineSettings and allows one quick retry, so Attempts()
 * shows whether a failure was retried.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/engine_settings.h"
#include "core/error_codes.h"
#include "core/network_thread.h"
#include "source_harness.h"
#include "support/nginx_server.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "url/http_source_connection.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

using Harness = SourceHarness<HttpSourceConnection>;

class HttpSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resetting first keeps settings changed by an earlier test from leaking into this one.
        EngineSettings::Instance().ResetForTest();
        // One quick retry keeps the error cases short.
        EngineSettings::Instance().SetRetryTimes(1);
        EngineSettings::Instance().SetRetryInterval(1);
    }
    void TearDown() override { EngineSettings::Instance().ResetForTest(); }
};

std::string HeaderOf(const std::string& request, const std::string& name) {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    // Skips the leading CRLF (2 bytes), the name, and the colon and space (2 bytes), landing on
    // the value.
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
}

// ---- against nginx ----

class NginxSourceTest : public HttpSourceTest {
protected:
    void SetUp() override {
        HttpSourceTest::SetUp();
        WriteRandomFile(m_root.File("file.bin"), 300000, 7);
        m_strFile = ReadFile(m_root.File("file.bin"));
        std::string redirects;
        // Each /ri redirects to /r(i+1), with 301 for odd i and 302 for even i, so both codes are
        // followed. /r25 points to /r26, which leads to the file.
        for (int i = 1; i <= 25; ++i)
            redirects += "location = /r" + std::to_string(i) + " { return " + (i % 2 ? "301" : "302") + " /r" +
                         std::to_string(i + 1) + "; }\n";
        m_pServer = std::make_unique<NginxServer>(
            m_root.Path(), redirects +
                               "location = /chain { return 302 /r8; }\n"
                               "location = /r26 { return 302 /file.bin; }\n"
                               "location = /broken { return 500; }\n"
                               "location /norange/ { alias " + m_root.Path() + "/; max_ranges 0; }\n");
        // Missing nginx skips these tests instead of failing them.
        if (!m_pServer->Ok()) GTEST_SKIP() << "nginx did not start";
    }
    TempDir m_root;
    std::string m_strFile;
    std::unique_ptr<NginxServer> m_pServer;
};

TEST_F(NginxSourceTest, WholeFileFromTheStart) {
    Harness h;
    EXPECT_EQ(h.Run(m_pServer->Url("/file.bin")), 0);
    EXPECT_EQ(h.m_nLength, 300000);
    EXPECT_EQ(h.m_nFirstOffset, 0);
    EXPECT_TRUE(h.m_strBody == m_strFile);
    // Starting at offset 0 sends no Range header.
    EXPECT_EQ(h.m_pConnection->Request().m_mapHeaders.count("Range"), 0u);
}

// A range past the end (the file shrank on the server) is refused with a
// 416 whose "bytes */total" tells the owner the size it has now.
TEST_F(NginxSourceTest, RangePastTheEndReportsTheSizeTheServerHasNow) {
    Harness h;
    // A start at 400000 in a file of 300000 bytes gets a 4xx error, yet the length still reports
    // the server's current 300000.
    EXPECT_EQ(h.Run(m_pServer->Url("/file.bin"), 400000), kErrorHttpClientError4xx);
    EXPECT_EQ(h.m_nLength, 300000);
    EXPECT_TRUE(h.m_strBody.empty());
}

TEST_F(NginxSourceTest, RangeFromAPositionReportsTheWholeSize) {
    Harness h;
    EXPECT_EQ(h.Run(m_pServer->Url("/file.bin"), 123457), 0);
    EXPECT_EQ(h.m_nLength, 300000);  // the total from Content-Range
    EXPECT_EQ(h.m_nFirstOffset, 123457);
    EXPECT_TRUE(h.m_strBody == m_strFile.substr(123457));
    // A 206 answer records on the source that the server supports ranges.
    EXPECT_EQ(h.m_source.m_nRangeSupport, kRangesSupported);
}

TEST_F(NginxSourceTest, FollowsTwentyRedirectsAndFailsTheTwentyFirst) {
    Harness twenty;
    // /chain goes to /r8 (1 redirect), /r8 through /r26 adds 18, and /r26 to /file.bin adds 1,
    // giving 20. Starting from /r1 needs 26 redirects.
    EXPECT_EQ(twenty.Run(m_pServer->Url("/chain")), 0);  // /chain -> /r8 -> ... -> /r26 -> /file.bin
    EXPECT_TRUE(twenty.m_strBody == m_strFile);
    EXPECT_EQ(twenty.m_pConnection->Redirects(), 20);
    EXPECT_EQ(twenty.m_source.m_current.m_strUrl, m_pServer->Url("/file.bin"));
    // The referer is the last URL that redirected, not the first one.
    EXPECT_EQ(twenty.m_source.m_current.m_strReferer, m_pServer->Url("/r26"));

    Harness tooMany;
    EXPECT_EQ(tooMany.Run(m_pServer->Url("/r1")), kErrorHttpRedirectExceedMaxTimes);
}

TEST_F(NginxSourceTest, StatusErrorsEndInTheirCodes) {
    Harness missing;
    EXPECT_EQ(missing.Run(m_pServer->Url("/missing.bin")), kErrorHttpClientError4xx);
    // A 4xx answer is not retried.
    EXPECT_EQ(missing.m_pConnection->Attempts(), 0);  // asking again cannot make it appear
    Harness broken;
    EXPECT_EQ(broken.Run(m_pServer->Url("/broken")), kErrorHttpServerError5xx);
    // One attempt matches SetRetryTimes(1) in SetUp.
    EXPECT_EQ(broken.m_pConnection->Attempts(), 1);  // retried once
}

TEST_F(NginxSourceTest, ServerWithoutRangesStopsTheSourceFromSplitting) {
    Harness whole;
    EXPECT_EQ(whole.Run(m_pServer->Url("/norange/file.bin")), 0);
    EXPECT_TRUE(whole.m_strBody == m_strFile);

    Harness ranged;
    // A start at 1000 gets a 200 with the whole file, which ends with this error instead of a
    // download from the wrong place.
    EXPECT_EQ(ranged.Run(m_pServer->Url("/norange/file.bin"), 1000), kErrorHttpPartialContentNotSupported);
    EXPECT_EQ(ranged.m_source.m_nRangeSupport, kRangesUnsupported);
    EXPECT_EQ(ranged.m_pConnection->Attempts(), 0);  // asking again gets the same answer
    EXPECT_TRUE(ranged.m_strBody.empty());
}

// ---- replies no well-behaved server sends ----

TEST_F(HttpSourceTest, RequestCarriesTheExpectedHeaders) {
    // The handler runs for each accepted connection and sends a fixed reply whatever the request.
    ScriptedServer server([](ScriptedServer::Connection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    UrlDataSource data;
    data.m_strUrl = server.Url("/dir/a%20b.zip?x=1");
    data.m_strReferer = "http://example.invalid/page";
    data.m_strUserName = "user";
    data.m_strPassword = "pa:ss";
    data.m_strCookie = "k=v";
    // Method 1 turns the request into a POST, as the request line check below shows.
    data.m_nMethod = 1;
    data.m_strPostData = "a=1&b=2";
    data.m_mapHeaders["User-Agent"] = "Custom/2";
    data.m_mapHeaders["X-Extra"] = "yes";
    Harness h;
    ASSERT_EQ(h.Run(data), 0);
    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string request = server.Requests()[0];
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /dir/a%20b.zip?x=1 HTTP/1.1");
    // The port appears in Host because the scripted server does not listen on 80.
    EXPECT_EQ(HeaderOf(request, "Host"), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(HeaderOf(request, "Accept"), "*/*");
    EXPECT_EQ(HeaderOf(request, "Referer"), "http://example.invalid/page");
    EXPECT_EQ(HeaderOf(request, "Authorization"), "Basic dXNlcjpwYTpzcw==");
    EXPECT_EQ(HeaderOf(request, "Cookie"), "k=v");
    // 7 is the length of the post data "a=1&b=2".
    EXPECT_EQ(HeaderOf(request, "Content-Length"), "7");
    EXPECT_EQ(HeaderOf(request, "Connection"), "close");
    EXPECT_EQ(HeaderOf(request, "User-Agent"), "Custom/2");  // the extra header wins, sent once
    // The first and last positions match, and the header was found above, so User-Agent appears
    // exactly once.
    EXPECT_EQ(request.find("User-Agent"), request.rfind("User-Agent"));
    EXPECT_EQ(HeaderOf(request, "X-Extra"), "yes");
    // There is no Range header at position 0, and no Proxy-Authorization header without a proxy.
    EXPECT_EQ(HeaderOf(request, "Range"), "<none>");
    EXPECT_EQ(HeaderOf(request, "Proxy-Authorization"), "<none>");
    // The post data forms the last bytes of the request, after the head.
    EXPECT_EQ(request.substr(request.size() - 7), "a=1&b=2");
}

struct BadReply {
    const char* name;
    std::string reply;
    int64_t position;
    int32_t expected;
};

TEST_F(HttpSourceTest, BadRepliesEndInTheirErrorCodes) {
    // Header lines are added until past 70000 bytes, beyond the 64 KiB head limit, with no closing
    // empty line.
    std::string endless = "HTTP/1.1 200 OK\r\n";
    while (endless.size() < 70000) endless += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    const BadReply cases[] = {
        {"status is not a number", "HTTP/1.1 abc\r\n\r\n", 0, kErrorInvalidHttpResponseHead},
        {"header line without colon", "HTTP/1.1 200 OK\r\nbogus\r\n\r\n", 0, kErrorInvalidHttpResponseHead},
        {"head never ends", endless, 0, kErrorBufferOverflow},
        {"content length too big", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 0,
         kErrorInvalidHttpResponseHead},
        {"negative content length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 0,
         kErrorInvalidHttpResponseHead},
        {"bad chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 0,
         kErrorInvalidHttpChunkedResponse},
        {"chunk size overflows",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\nabc\r\n", 0,
         kErrorInvalidHttpChunkedResponse},
        {"chunk without its CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", 0,
         kErrorInvalidHttpChunkedResponse},
        {"200 to a range request", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 100,
         kErrorHttpPartialContentNotSupported},
        {"206 for another range", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-2/1000\r\n\r\nabc", 100,
         kErrorInvalidServerResponse},
        {"206 without Content-Range", "HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\nabc", 100,
         kErrorInvalidServerResponse},
        {"redirect without location", "HTTP/1.1 302 Found\r\n\r\n", 0, kErrorHttpRedirection3xx},
        {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n", 0, kErrorHttpNotModified},
        {"unknown status class", "HTTP/1.1 700 What\r\n\r\n", 0, kErrorInvalidHttpResponseCode},
        {"closed before a head", "", 0, kErrorConnectionClosed},
        // A truncated body is retried from where it stopped; this server then
        // ignores the range, so the retry ends the source's splitting.
        {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0,
         kErrorHttpPartialContentNotSupported},
        {"truncated chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 0,
         kErrorHttpPartialContentNotSupported},
    };
    for (const BadReply& c : cases) {
        // A fresh server for each case. The lambda captures c by reference, which holds because
        // the server is destroyed before the loop moves on.
        ScriptedServer server([&](ScriptedServer::Connection& conn) { conn.Send(c.reply); });
        Harness h;
        EXPECT_EQ(h.Run(server.Url("/f.bin"), c.position), c.expected) << c.name;
    }
}

TEST_F(HttpSourceTest, TruncatedBodyIsRetriedFromWhereItStopped) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        // Only the first connection cuts the body short after 4 of 10 bytes.
        if (c.Index() == 0)
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd");
        else
            c.Send("HTTP/1.1 206 Partial\r\nContent-Range: bytes 4-9/10\r\nContent-Length: 6\r\n\r\nefghij");
    });
    Harness h;
    EXPECT_EQ(h.Run(server.Url("/f.bin")), 0);
    EXPECT_EQ(h.m_strBody, "abcdefghij");
    ASSERT_EQ(server.Requests().size(), 2u);
    // The retry resumes at byte 4, right after the bytes already received.
    EXPECT_EQ(HeaderOf(server.Requests()[1], "Range"), "bytes=4-");
}

TEST_F(HttpSourceTest, UnframedBodyEndsAtTheClose) {
    ScriptedServer server([](ScriptedServer::Connection& c) { c.Send("HTTP/1.0 200 OK\r\n\r\nall of it"); });
    Harness h;
    EXPECT_EQ(h.Run(server.Url("/f.bin")), 0);
    // With no length and no chunking the length stays -1, and the body runs until the close.
    EXPECT_EQ(h.m_nLength, -1);
    EXPECT_EQ(h.m_strBody, "all of it");
}

TEST_F(HttpSourceTest, ChunkedBodyAndDispositionName) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
               "Content-Disposition: attachment; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\"; size=3\r\n\r\n");
        // The pauses spread the head and the chunks over separate reads.
        c.SleepMs(50);
        c.Send("1a\r\nabcdefghijklmnopqrstuvwxyz\r\n");
        c.SleepMs(50);
        c.Send("3\r\n123\r\n0\r\nX-Trailer: 1\r\n\r\n");
    });
    Harness h;
    EXPECT_EQ(h.Run(server.Url("/f")), 0);
    EXPECT_EQ(h.m_strBody, "abcdefghijklmnopqrstuvwxyz123");
    // The UTF-8 bytes of the quoted filename come back as the UTF-16 name.
    EXPECT_EQ(h.m_strName, u"r\u00e9sum\u00e9.pdf");
}

TEST_F(HttpSourceTest, RelativeLocationKeepsPortAndDirectory) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        // Only the first request gets the redirect; any other path gets the body.
        if (c.Request().find("GET /dir/start ") == 0)
            c.Send("HTTP/1.1 302 Found\r\nLocation: a/b.zip\r\n\r\n");
        else
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    });
    Harness h;
    EXPECT_EQ(h.Run(server.Url("/dir/start")), 0);
    // The relative "a/b.zip" resolves against the /dir/ directory of the old URL and keeps its
    // port.
    EXPECT_EQ(h.m_source.m_current.m_strUrl, server.Url("/dir/a/b.zip"));
    EXPECT_EQ(h.m_strName, u"b.zip");
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(HeaderOf(server.Requests()[1], "Referer"), server.Url("/dir/start"));
}

TEST_F(HttpSourceTest, RedirectToAnotherProtocolHandsTheSourceBack) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        c.Send("HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/pub/file.iso\r\n\r\n");
    });
    Harness h;
    // A redirect to FTP ends this connection with a redirection error after switching the source
    // to the new URL and protocol.
    EXPECT_EQ(h.Run(server.Url("/get")), kErrorHttpRedirection3xx);
    EXPECT_EQ(h.m_source.m_current.m_strUrl, "ftp://127.0.0.1/pub/file.iso");
    EXPECT_EQ(h.m_source.m_nProtocol, kProtocolFtp);
    EXPECT_EQ(h.m_strName, u"file.iso");
}

TEST_F(HttpSourceTest, UnresolvableHostEndsWithTheResolverError) {
    Harness h;
    // The reserved .invalid top-level domain never resolves.
    EXPECT_EQ(h.Run("http://no-such-host.invalid/f"), kErrorResolveDnsFailed);
}

}  // namespace
