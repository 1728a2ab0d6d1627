// The report queue and the configuration download against a real nginx that
// logs every request it receives.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "report/config_data.h"
#include "report/remote_config_loader.h"
#include "report/statistic.h"
#include "support/daemon.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace pellago {
namespace {

using test::NginxServer;
using test::TempDir;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// nginx answering every report with 204 (no body: the GET reads to the
// end of the connection, which nginx closes after its log line) and
// serving the configuration from the folder.
struct ReportServer {
    TempDir m_www;
    std::string m_strLog = m_www.File("access.log");
    NginxServer m_nginx{m_www.Path(), "access_log " + m_strLog +
                                          " uri;\n location = /report.php { return 204; }"};
    std::string Base() const { return m_nginx.Url("/"); }
    // nginx writes a request's line once it has finished it, which can be
    // just after the client has its answer: read the log once no connection
    // to it is open any more (TIME-WAIT aside).
    std::vector<std::string> Requests() const {
        for (int i = 0; i < 300; ++i) {
            std::string sockets;
            test::RunCommand({"ss", "-Htn", "state", "established", "( sport = :" + std::to_string(m_nginx.Port()) + " )"},
                             &sockets);
            if (sockets.find_first_not_of(" \n") == std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return Lines(test::ReadFile(m_strLog));
    }
};

TEST(Statistic, ReportsArriveInQueueOrderAndStopWaitsForThemAll) {
    ReportServer server;
    if (!server.m_nginx.Ok()) GTEST_SKIP() << "nginx did not start";
    // A report to a port where nobody listens fails and is not retried.
    const std::string nobody = "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/report.php?action=9";
    Statistic reports;
    reports.Start();
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        std::string path = "report.php?action=3&ver=1.1.10.1666&t=0&r=" + std::to_string(i);
        reports.PostReport(server.Base() + path);
        expected.push_back("/" + path);
        if (i == 10) reports.PostReport(nobody);
        if (i == 12) reports.PostReport("");  // no report, and not the stop request either
    }
    reports.Stop();
    EXPECT_EQ(server.Requests(), expected);
    reports.PostReport(server.Base() + "report.php?late");  // after Stop: never sent
    reports.Stop();
    EXPECT_EQ(server.Requests(), expected);
}

// The process's peak resident memory, in KiB (0 when unknown).
long PeakKiB() {
    std::istringstream status(test::ReadFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return 0;
}

// A report's answer is thrown away: a server that answers with 32 MiB does
// not make the program hold them (the peak grows by less than 16 MiB).
TEST(Statistic, AHugeAnswerIsNotHeld) {
    TempDir www;
    test::WriteFile(www.File("huge"), "");
    std::filesystem::resize_file(www.File("huge"), 32 * 1024 * 1024);
    NginxServer nginx(www.Path(), "location = /report.php { alias " + www.File("huge") + "; }");
    if (!nginx.Ok()) GTEST_SKIP() << "nginx did not start";
    const long before = PeakKiB();
    Statistic reports;
    reports.Start();
    reports.PostReport(nginx.Url("/report.php?action=3"));
    reports.Stop();
    EXPECT_LT(PeakKiB() - before, 16 * 1024);
}

// Waits for the loader's worker; records what it handed over.
struct LoaderResult {
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_bFinished = false;
    std::optional<ConfigData> m_config;

    RemoteConfigLoader Loader(const std::string& url) {
        return RemoteConfigLoader(
            url,
            [this](ConfigData data) {
                std::lock_guard lock(m_mutex);
                m_config = std::move(data);
            },
            [this] {
                std::lock_guard lock(m_mutex);
                m_bFinished = true;
                m_done.notify_all();
            });
    }
    bool Wait() {
        std::unique_lock lock(m_mutex);
        return m_done.wait_for(lock, std::chrono::minutes(2), [this] { return m_bFinished; });
    }
};

TEST(RemoteConfigLoader, ReadsTheDocumentAndNothingElse) {
    ReportServer server;
    if (!server.m_nginx.Ok()) GTEST_SKIP() << "nginx did not start";
    ConfigData published;
    published.m_mapKeyValue["version"]["current"] = "9.0.0.0";
    published.m_mapKeyValue["version"]["url"] = "http://h/new.tar.gz";
    std::string large = WriteConfigDocument(published);
    large.insert(large.find("</boost_serialization>"), std::string(RemoteConfigLoader::kMaxDocumentBytes, ' '));
    const std::pair<const char*, std::string> cases[] = {
        {"good", WriteConfigDocument(published)},
        {"garbage", "<html>Not Found</html>"},
        {"empty", ""},
        {"large", large},  // a valid archive, but no configuration is that large
    };
    for (const auto& [name, body] : cases) {
        test::WriteFile(server.m_www.File(name), body);
        LoaderResult result;
        RemoteConfigLoader loader = result.Loader(server.Base() + name);
        loader.Start();
        loader.Start();  // once only
        ASSERT_TRUE(result.Wait()) << name;
        EXPECT_EQ(result.m_config.has_value(), std::string(name) == "good") << name;
        if (result.m_config) {
            EXPECT_EQ(result.m_config->m_mapKeyValue, published.m_mapKeyValue);
        }
    }
    LoaderResult missing;
    RemoteConfigLoader loader = missing.Loader(server.Base() + "pellagoconfig");  // 404
    loader.Start();
    ASSERT_TRUE(missing.Wait());
    EXPECT_FALSE(missing.m_config);
    // Answers with a body end at their length, maybe before nginx's log
    // line: wait for the line, then judge the whole log.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (server.Requests().size() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{"/good", "/garbage", "/empty", "/large", "/pellagoconfig"}));
}

// An answer far larger than any configuration, with its length said in
// advance and without (nginx's SSI filter drops Content-Length; an HTTP/1.0
// answer then ends where the connection does): the download gives up near
// the limit instead of reading it all.
TEST(RemoteConfigLoader, StopsReadingAtTheLimit) {
    TempDir www;
    NginxServer nginx(www.Path(), "location /unsized/ { alias " + www.Path() + "/; ssi on; ssi_types *; }");
    if (!nginx.Ok()) GTEST_SKIP() << "nginx did not start";
    test::WriteFile(www.File("huge"), "");
    std::filesystem::resize_file(www.File("huge"), 256 * 1024 * 1024);  // sparse: no disk taken
    constexpr size_t kLimit = RemoteConfigLoader::kMaxDocumentBytes;
    struct Case {
        const char* path;
        size_t atLeast;
        size_t atMost;
    };
    const Case cases[] = {
        {"/huge", 1, kLimit},  // the head says enough
        // Read until past the limit: a head and one piece more at most.
        {"/unsized/huge", kLimit, kLimit + 32 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        LoaderResult result;
        RemoteConfigLoader loader = result.Loader(nginx.Url(c.path));
        loader.Start();
        ASSERT_TRUE(result.Wait());
        EXPECT_FALSE(result.m_config);
        EXPECT_GE(loader.BytesRead(), c.atLeast);
        EXPECT_LE(loader.BytesRead(), c.atMost);
    }
}

}  // namespace
}  // namespace pellago
