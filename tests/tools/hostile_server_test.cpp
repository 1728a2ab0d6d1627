// pellago-cli against servers, proxies and save folders that misbehave on
// purpose: each case once corrupted a file while reporting success, hung,
// crashed, looped for ever or sent a secret where it did not belong.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "support/daemon.h"
#include "support/ftp_server.h"
#include "support/nginx_server.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

using namespace pellago::test;
using namespace std::chrono_literals;

namespace {

using Script = std::function<void(ScriptedServer::Connection&)>;

void WaitUntilStopped(ScriptedServer::Connection& c) {
    while (!c.Stopping()) c.SleepMs(50);
}

std::string HeaderOf(const std::string& request, const std::string& name) {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
}

// Quick retries and time-outs keep the failing cases short; one connection
// keeps the counts exact.
std::vector<std::string> QuickArgs(const std::string& dir) {
    return {"-q", "-x", "1", "--retries", "2", "--retry-wait", "1", "--timeout", "2", "-d", dir};
}

struct WireCase {
    const char* name;
    Script script;
    int32_t error;         // 0: the download succeeds with `body`
    std::string body;
    int maxConnections;
};

const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

Script Reply(const std::string& bytes) {
    return [bytes](ScriptedServer::Connection& c) { c.Send(bytes); };
}

TEST(HostileServer, WireFaultsEndInTheRightFileOrTheRightError) {
    std::string headers;
    while (headers.size() < 8 * 1024) headers += "X-Policy: " + std::string(100, 'p') + "\r\n";
    std::string trailers;
    while (trailers.size() < 100 * 1024) trailers += "X-T: " + std::string(60, 't') + "\r\n";
    const WireCase cases[] = {
        // Header names are case-insensitive.
        {"lower-case chunked", Reply("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
         0, "hello", 1},
        {"lower-case length on a connection kept open",
         [](ScriptedServer::Connection& c) {
             c.Send("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello");
             WaitUntilStopped(c);
         },
         0, "hello", 1},
        // Interim heads are skipped; a protocol switch is no download.
        {"100 Continue first", Reply("HTTP/1.1 100 Continue\r\n\r\n" + kHello), 0, "hello", 1},
        {"103 Early Hints first",
         Reply("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" + kHello), 0, "hello", 1},
        {"101 Switching Protocols", Reply("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"), 10003003, "",
         3},
        // Framing by RFC 9112.
        {"folded header", Reply("HTTP/1.1 200 OK\r\nX-A: 1\r\n Content-Length: 3\r\nContent-Length: 5\r\n\r\nhello"),
         10003001, "", 3},
        {"two different lengths", Reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello"),
         10003001, "", 3},
        {"length and chunked",
         Reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
         0, "hello", 1},
        // The retry at byte 5 meets a server without ranges: bounded restarts
        // from zero follow, each with its retry (about 8 connections; the
        // bound leaves room for a write still in flight at a restart).
        {"endless trailers", Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + trailers),
         10001010, "", 12},
        {"8 KiB of headers", Reply("HTTP/1.1 200 OK\r\n" + headers + "Content-Length: 5\r\n\r\nhello"), 0, "hello", 1},
        // Sizes no disk holds fail at once, with the disk-full code.
        {"size 2^63-1", Reply("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nhello"), 28, "", 1},
        {"size 2^53", Reply("HTTP/1.1 200 OK\r\nContent-Length: 9007199254740992\r\n\r\nhello"), 28, "", 1},
        // A body always cut, from a server that ignores ranges: fetched from
        // zero a bounded number of times, then given up.
        {"cut body without ranges", Reply("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'c')),
         10002009, "", 16},
        // Silence is a time-out, then the retry rules apply.
        {"silent server", [](ScriptedServer::Connection& c) { WaitUntilStopped(c); }, 10001019, "", 3},
        {"silent in the middle of the body",
         [](ScriptedServer::Connection& c) {
             if (c.Index() == 0) {
                 c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
                 WaitUntilStopped(c);
             } else if (HeaderOf(c.Request(), "Range") == "bytes=3-") {
                 c.Send("HTTP/1.1 206 Partial\r\nContent-Range: bytes 3-9/10\r\nContent-Length: 7\r\n\r\ndefghij");
             }
         },
         0, "abcdefghij", 2},
        // Permanent answers are not asked again.
        {"404", Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), 10003005, "", 1},
        {"401", Reply("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n"), 10003005,
         "", 1},
        {"408 is asked again", Reply("HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n"), 10003005, "", 3},
        // A redirect to a host with a NUL is no URL.
        {"NUL in a redirect's host",
         Reply(std::string("HTTP/1.1 302 Found\r\nLocation: http://evil") + '\0' + ".example/x\r\n\r\n"), 10001011,
         "", 1},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        ScriptedServer server(c.script);
        std::vector<std::string> args = QuickArgs(out.Path());
        args.insert(args.end(), {"-o", "f.bin", server.Url("/f.bin")});
        CliResult result = RunCli(args);
        EXPECT_EQ(ErrorCodeIn(result.output), c.error) << result.output;
        EXPECT_EQ(result.status, c.error == 0 ? 0 : 1) << result.output;
        if (c.error == 0) {
            EXPECT_EQ(ReadFile(out.File("f.bin")), c.body);
        }
        EXPECT_FALSE(c.error != 0 && FileExists(out.File("f.bin")));
        EXPECT_GE(server.Connections(), 1);
        EXPECT_LE(server.Connections(), c.maxConnections);
    }
}

// Two listeners the test fills: a connect to the second is never answered.
class Blackhole {
public:
    Blackhole() {
        m_listener = ListenOnLoopback(&m_nPort, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_nPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The accept queue holds backlog + 1; further SYNs are dropped.
        for (int i = 0; i < 3; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            m_fill.push_back(fd);
        }
    }
    ~Blackhole() {
        for (int fd : m_fill) close(fd);
        close(m_listener);
    }
    uint16_t Port() const { return m_nPort; }

private:
    int m_listener = -1;
    uint16_t m_nPort = 0;
    std::vector<int> m_fill;
};

TEST(HostileServer, ConnectsAndHandshakesThatNeverAnswerTimeOut) {
    Blackhole hole;
    ScriptedServer silent([](ScriptedServer::Connection& c) { WaitUntilStopped(c); }, true);
    struct Case {
        const char* name;
        std::string url;
        std::string proxy;
        int32_t error;
    };
    const Case cases[] = {
        {"connect never answered", "http://127.0.0.1:" + std::to_string(hole.Port()) + "/f", "", 10001017},
        {"SOCKS5 proxy says nothing", "http://127.0.0.1:1/f", "socks5://127.0.0.1:" + std::to_string(silent.Port()),
         10001017},
        {"HTTP proxy tunnel says nothing", "https://127.0.0.1:1/f",
         "http://127.0.0.1:" + std::to_string(silent.Port()), 10001017},
        {"FTP server never greets", "ftp://127.0.0.1:" + std::to_string(silent.Port()) + "/f", "", 10001019},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        std::vector<std::string> args = QuickArgs(out.Path());
        if (!c.proxy.empty()) args.insert(args.end(), {"--proxy", c.proxy});
        args.push_back(c.url);
        CliResult result = RunCli(args);
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_EQ(ErrorCodeIn(result.output), c.error) << result.output;
    }
}

TEST(HostileServer, RetryAfterIsHonoured) {
    for (const char* status : {"429 Too Many Requests", "503 Service Unavailable"}) {
        SCOPED_TRACE(status);
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> arrivals;
        ScriptedServer server([&](ScriptedServer::Connection& c) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                arrivals.push_back(std::chrono::steady_clock::now());
            }
            if (c.Index() == 0)
                c.Send(std::string("HTTP/1.1 ") + status + "\r\nRetry-After: 3\r\nContent-Length: 0\r\n\r\n");
            else
                c.Send(kHello);
        });
        TempDir out;
        std::vector<std::string> args = QuickArgs(out.Path());
        args.insert(args.end(), {"-o", "f.bin", server.Url("/f.bin")});
        CliResult result = RunCli(args);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(ReadFile(out.File("f.bin")), "hello");
        std::lock_guard<std::mutex> guard(mutex);
        ASSERT_EQ(arrivals.size(), 2u);
        // Not the one-second retry wait: the three seconds the server asked for.
        EXPECT_GE(arrivals[1] - arrivals[0], 3s);
    }
}

TEST(HostileServer, NamesFromTheUrlLoseTheirControlCharacters) {
    ScriptedServer server(Reply(kHello));
    TempDir out;
    std::vector<std::string> args = QuickArgs(out.Path());
    args.push_back(server.Url("/re%07port%0a.bin"));
    CliResult result = RunCli(args);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(ReadFile(out.File("re_port_.bin")), "hello");
}

TEST(HostileServer, ProxyLoginIsPercentDecoded) {
    // A SOCKS5 proxy that records the login and then refuses it.
    ScriptedServer proxy(
        [](ScriptedServer::Connection& c) {
            c.Receive(4);             // version, two methods
            c.Send(std::string("\x05\x02", 2));
            c.Receive(2);             // version, user length
            size_t user = static_cast<unsigned char>(c.Request().back());
            c.Receive(user + 1);
            size_t password = static_cast<unsigned char>(c.Request().back());
            c.Receive(password);
            c.Send(std::string("\x01\x01", 2));
        },
        true);
    TempDir out;
    std::vector<std::string> args = QuickArgs(out.Path());
    args.insert(args.end(), {"--proxy", "socks5://us%3Aer:p%40ss@127.0.0.1:" + std::to_string(proxy.Port()),
                             "http://127.0.0.1:1/f"});
    CliResult result = RunCli(args);
    EXPECT_EQ(ErrorCodeIn(result.output), 10005020) << result.output;  // a refused login is final
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].substr(4), std::string("\x01\x05us:er\x04p@ss", 12));
}

// ---- secrets stay with the origin they were given for ----

TEST(HostileServer, CredentialsAndCookiesDoNotFollowARedirectElsewhere) {
    ScriptedServer elsewhere(Reply(kHello));
    ScriptedServer origin([&](ScriptedServer::Connection& c) {
        if (c.Request().starts_with("GET /start "))
            c.Send("HTTP/1.1 302 Found\r\nLocation: /same\r\n\r\n");
        else
            c.Send("HTTP/1.1 302 Found\r\nLocation: " + elsewhere.Url("/file.bin") + "\r\n\r\n");
    });
    std::string start = origin.Url("/start");
    start.insert(start.find("://") + 3, "u:p@");
    TempDir out;
    std::vector<std::string> args = QuickArgs(out.Path());
    args.insert(args.end(), {"-o", "f.bin", "--cookie", "session=secret", "-H", "Authorization: Bearer token",
                             "-H", "X-Plain: kept", "--referer", "https://who:pw@site.example/page?q=1#frag",
                             start + "#part"});
    CliResult result = RunCli(args);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(ReadFile(out.File("f.bin")), "hello");

    std::vector<std::string> asked = origin.Requests();
    ASSERT_EQ(asked.size(), 2u);
    for (const std::string& request : asked) {
        SCOPED_TRACE(request.substr(0, request.find("\r\n")));
        EXPECT_EQ(HeaderOf(request, "Authorization"), "Bearer token");
        EXPECT_EQ(HeaderOf(request, "Cookie"), "session=secret");
    }
    // The user's referer, without its login and fragment; the https page is
    // not named to a plain http server at all.
    EXPECT_EQ(HeaderOf(asked[0], "Referer"), "<none>");
    EXPECT_EQ(HeaderOf(asked[1], "Referer"), origin.Url("/start"));

    std::vector<std::string> moved = elsewhere.Requests();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(HeaderOf(moved[0], "Authorization"), "<none>");
    EXPECT_EQ(HeaderOf(moved[0], "Cookie"), "<none>");
    EXPECT_EQ(HeaderOf(moved[0], "X-Plain"), "kept");
    EXPECT_EQ(HeaderOf(moved[0], "Referer"), origin.Url("/same"));
    EXPECT_EQ(moved[0].find("u:p"), std::string::npos);
}

TEST(HostileServer, LoginGivenForHttpIsNotSentToTheFtpServerItRedirectsTo) {
    TempDir root;
    WriteRandomFile(root.File("file.bin"), 300000, 3);
    FtpServer ftp(root.Path(), "alice", "secret");
    if (!ftp.Ok()) GTEST_SKIP() << "the FTP server did not start";
    ScriptedServer web(Reply("HTTP/1.1 302 Found\r\nLocation: " + ftp.Url("/file.bin") + "\r\n\r\n"));
    TempDir out;
    std::vector<std::string> args = QuickArgs(out.Path());
    args.insert(args.end(), {"-o", "f.bin", "--user", "alice:secret", web.Url("/get")});
    CliResult result = RunCli(args);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(Sha256OfFile(out.File("f.bin")), Sha256OfFile(root.File("file.bin")));
    std::vector<std::string> commands = ftp.Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "USER anonymous");
}

TEST(HostileServer, NoRefererFromHttpsToPlainHttp) {
    TestCertificates certificates;
    if (!certificates.Ok()) GTEST_SKIP() << certificates.Why();
    ScriptedServer plain(Reply(kHello));
    TempDir www;
    auto issued = certificates.Issue("server", "IP:127.0.0.1");
    NginxServer secure(www.Path(), issued.NginxLines() + "location = /go { return 302 " + plain.Url("/f.bin") + "; }\n",
                       true);
    if (!secure.Ok()) GTEST_SKIP() << "nginx did not start";
    TempDir out;
    std::vector<std::string> args = QuickArgs(out.Path());
    args.insert(args.end(), {"-o", "f.bin", "--ca-certificate", certificates.CaFile(), "--user", "a:b",
                             secure.Url("/go?token=1")});
    CliResult result = RunCli(args);
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_EQ(plain.Requests().size(), 1u);
    EXPECT_EQ(HeaderOf(plain.Requests()[0], "Referer"), "<none>");
    EXPECT_EQ(HeaderOf(plain.Requests()[0], "Authorization"), "<none>");
}

// ---- mirrors ----

// Serves `content` with ranges, slowly enough that a mirror answers while
// the body is still coming; `answered` is set once a head went out.
Script RangedFile(const std::string& content, std::atomic<bool>* answered) {
    return [content, answered](ScriptedServer::Connection& c) {
        size_t from = 0;
        std::string range = HeaderOf(c.Request(), "Range");
        if (range != "<none>") from = std::stoul(range.substr(6));
        std::string head = from == 0 ? "HTTP/1.1 200 OK\r\n"
                                     : "HTTP/1.1 206 Partial\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                           std::to_string(content.size() - 1) + "/" + std::to_string(content.size()) +
                                           "\r\n";
        c.Send(head + "Accept-Ranges: bytes\r\nContent-Length: " + std::to_string(content.size() - from) + "\r\n\r\n");
        *answered = true;
        for (size_t at = from; at < content.size() && !c.Stopping(); at += 64 * 1024) {
            if (!c.Send(std::string_view(content).substr(at, 64 * 1024))) return;
            c.SleepMs(20);
        }
    };
}

TEST(HostileServer, AFailingMirrorOrOneWithAnotherSizeIsDropped) {
    std::string content;
    for (int i = 0; content.size() < 2 * 1024 * 1024; ++i) content += "block " + std::to_string(i) + "\n";
    struct Case {
        const char* name;
        std::string reply;
    };
    const Case cases[] = {
        {"mirror answers 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"mirror has another size", "HTTP/1.1 200 OK\r\nContent-Length: 12345\r\n\r\n" + std::string(12345, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> answered{false};
        ScriptedServer primary(RangedFile(content, &answered));
        ScriptedServer mirror([&](ScriptedServer::Connection& conn) {
            // The primary's size comes first, as the reference.
            while (!answered && !conn.Stopping()) conn.SleepMs(10);
            conn.Send(c.reply);
        });
        TempDir out;
        CliResult result = RunCli({"-q", "-x", "4", "--retry-wait", "1", "-d", out.Path(), "-o", "f.bin",
                                   primary.Url("/f.bin"), mirror.Url("/f.bin")});
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(ReadFile(out.File("f.bin")) == content);
        // At most the two a source of unknown range support may take at
        // once; given up after their answers, never asked again.
        EXPECT_LE(mirror.Connections(), 2);
    }
}

// ---- the save folder ----

TEST(HostileFolder, PlantedLinksAreNeverWrittenThrough) {
    ScriptedServer server(Reply(kHello));
    TempDir out, elsewhere;
    WriteFile(elsewhere.File("victim"), "precious");
    WriteFile(elsewhere.File("other"), "also precious");
    // The temporary name and the final name both point out of the folder.
    ASSERT_EQ(symlink(elsewhere.File("victim").c_str(), out.File("f.bin.tmp").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.File("other").c_str(), out.File("f.bin").c_str()), 0);
    std::vector<std::string> args = QuickArgs(out.Path());
    args.insert(args.end(), {"-o", "f.bin", server.Url("/f.bin")});
    CliResult result = RunCli(args);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(ReadFile(elsewhere.File("victim")), "precious");
    EXPECT_EQ(ReadFile(elsewhere.File("other")), "also precious");
    EXPECT_EQ(ReadFile(out.File("(1)f.bin")), "hello");
}

TEST(HostileFolder, AnEmptyDownloadNeverLeavesOldContentBehindASuccess) {
    ScriptedServer server(Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    TempDir out;
    WriteFile(out.File("f.bin"), "old content");
    std::vector<std::string> args = QuickArgs(out.Path());
    args.insert(args.end(), {"-o", "f.bin", server.Url("/f.bin")});
    CliResult result = RunCli(args);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(ReadFile(out.File("f.bin")), "old content");
    EXPECT_TRUE(FileExists(out.File("(1)f.bin")));
    EXPECT_EQ(ReadFile(out.File("(1)f.bin")), "");
}

}  // namespace
