// The reports of the real program: with no report server in the settings
// (the default) nginx sees nothing but the download; with one set, the start
// report, the configuration request and the completion report arrive, the
// last before the program has ended.
#include "program_test.h"
#include "support/nginx_server.h"

namespace pellago::test {
namespace {

using namespace std::chrono_literals;

class Reports : public ProgramTest {
protected:
    // Downloads the file through a hand-over and ends the program once the
    // download is announced.
    void DownloadAndExit(const std::string& url, const std::string& file, int64_t size) {
        Process pellago = m_session.Start({url}, m_session.Folder(file + ".log"));
        Answer("New URL Download", "Return");
        EXPECT_TRUE(WaitUntil([&] { return FileSize(m_session.DownloadFolder() + "/" + file) == size; }, 180s));
        // The completion is reported right after its announcement.
        EXPECT_FALSE(m_session.WaitForWindow("^Download Complete$", kWindowSeconds, true).empty());
        ::kill(pellago.Pid(), SIGTERM);
        EXPECT_EQ(pellago.Wait(), 0) << Slurp(m_session.Folder(file + ".log"));
    }
};

TEST_F(Reports, OnlyAServerInTheSettingsIsEverContacted) {
    TempDir www;
    WriteRandomFile(www.File("first.bin"), 64 * 1024, 41);
    WriteRandomFile(www.File("second.bin"), 64 * 1024, 42);
    WriteFile(www.File("pellagoconfig"), "not a configuration");
    const std::string log = www.File("access.log");
    NginxServer server(www.Path(), "access_log " + log +
                                       " uri; location = /report.php { return 204; }");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";

    DownloadAndExit(server.Url("/first.bin"), "first.bin", 64 * 1024);
    for (const std::string& line : LinesOf(Slurp(log))) EXPECT_EQ(line, "/first.bin");

    const std::string ini = m_session.ConfigHome() + "/Pellago/Config/Pellago.ini";
    std::string settings = Slurp(ini);
    ASSERT_FALSE(settings.empty());  // the program keeps its monitored types there
    WriteFile(ini, settings + "ReportServer=" + server.Url("/") + "\n");
    DownloadAndExit(server.Url("/second.bin"), "second.bin", 64 * 1024);
    std::vector<std::string> reports;
    bool configAsked = false;
    for (const std::string& line : LinesOf(Slurp(log))) {
        if (line.rfind("/report.php", 0) == 0) reports.push_back(line);
        configAsked = configAsked || line == "/pellagoconfig";
    }
    EXPECT_TRUE(configAsked);
    const std::string version = PELLAGO_VERSION;
    EXPECT_EQ(reports, (std::vector<std::string>{"/report.php?action=2&ver=" + version,
                                                 "/report.php?action=3&ver=" + version + "&t=0&r="}));
}

}  // namespace
}  // namespace pellago::test
