// The real program, end to end: single instance and hand-over, the
// switches, the logind inhibitor, and a restart that resumes a download.
// Each test runs in a private D-Bus session (dbus-run-session), where a
// mock logind stands in for the system's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop_session.h"
#include "support/nginx_server.h"

namespace pellago::test {
namespace {

using namespace std::chrono_literals;

constexpr int kAnotherInstanceRuns = 183;
constexpr int kWindowSeconds = 60;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class PellagoProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!m_session.Ok()) GTEST_SKIP() << "Xvfb or xdotool missing";
        // Never the user's buses: the session bus is the private one of
        // dbus-run-session; the "system" bus is the same private bus.
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus == nullptr) GTEST_SKIP() << "not inside dbus-run-session";
        m_strBus = bus;
        m_session.AddEnvironment("DBUS_SYSTEM_BUS_ADDRESS=" + m_strBus);
    }

    // Confirms the URL dialog a hand-over opened.
    void ConfirmUrlDialog() {
        std::string dialog = m_session.WaitForWindow("^New URL Download$", kWindowSeconds, true);
        ASSERT_FALSE(dialog.empty()) << "no URL dialog";
        ASSERT_TRUE(m_session.PressKeys(dialog, {"Return"}));
    }

    std::string LogindInhibitors() {
        std::string output;
        RunCommand({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + m_strBus, "dbus-send", "--system", "--print-reply",
                    "--dest=org.freedesktop.login1", "/org/freedesktop/login1",
                    "org.freedesktop.login1.Manager.ListInhibitors"},
                   &output);
        return output;
    }

    Process StartMockLogind() {
        Process logind({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + m_strBus, "/usr/bin/python3", "-m", "dbusmock", "--system",
                        "--template", "logind"},
                       m_session.Folder("logind.log"));
        EXPECT_TRUE(WaitUntil([&] { return LogindInhibitors().find("array") != std::string::npos; }, 60s))
            << Slurp(m_session.Folder("logind.log"));
        return logind;
    }

    DesktopSession m_session;
    std::string m_strBus;
};

TEST_F(PellagoProcess, SecondInstanceHandsItsUrlToTheFirstWhichDownloadsIt) {
    TempDir www;
    const int64_t size = 4 * 1024 * 1024;
    WriteRandomFile(www.File("file.bin"), size, 7);
    // Slow enough for a few ticks of the timer while it downloads.
    NginxServer server(www.Path(), "limit_rate 256k;");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    Process logind = StartMockLogind();

    std::string window;
    Process first = m_session.StartShown({}, m_session.Folder("first.log"), window);
    ASSERT_FALSE(window.empty()) << Slurp(m_session.Folder("first.log"));
    EXPECT_EQ(LogindInhibitors().find("Pellago"), std::string::npos);

    EXPECT_EQ(m_session.Run({server.Url("/file.bin")}), kAnotherInstanceRuns);
    ConfirmUrlDialog();

    const std::string done = m_session.DownloadFolder() + "/file.bin";
    // Downloading: logind holds our "sleep" lock ...
    EXPECT_TRUE(WaitUntil([&] { return LogindInhibitors().find("Pellago") != std::string::npos; }, 60s));
    EXPECT_NE(LogindInhibitors().find("sleep"), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return FileSize(done) == size; }, 180s)) << Slurp(m_session.Folder("first.log"));
    EXPECT_EQ(Sha256OfFile(done), Sha256OfFile(www.File("file.bin")));
    // ... and lets it go once nothing runs.
    EXPECT_TRUE(WaitUntil([&] { return LogindInhibitors().find("Pellago") == std::string::npos; }, 60s));

    ::kill(first.Pid(), SIGTERM);
    EXPECT_EQ(first.Wait(), 0) << Slurp(m_session.Folder("first.log"));
}

TEST_F(PellagoProcess, AutorunOnlyInLowerCaseKeepsTheWindowHidden) {
    {
        Process upper = m_session.Start({"/AUTORUN"}, m_session.Folder("upper.log"));
        EXPECT_FALSE(m_session.WaitForWindow("^Pellago$", kWindowSeconds, true).empty()) << "not shown";
        ::kill(upper.Pid(), SIGTERM);
        EXPECT_EQ(upper.Wait(), 0) << Slurp(m_session.Folder("upper.log"));
    }
    // The first run saved its task list on the way out: gone, the file can
    // only be the second run's, written once it holds the instance lock.
    const std::string taskFile = m_session.ConfigHome() + "/Pellago/Config/PellagoTasks.dat";
    ASSERT_EQ(std::remove(taskFile.c_str()), 0);
    Process lower = m_session.Start({"/autorun"}, m_session.Folder("lower.log"));
    // Running: its first timer tick saved the task list. A window to be
    // shown at start would be up by then, as the show comes before the
    // first tick ...
    ASSERT_TRUE(WaitUntil([&] { return FileExists(taskFile); }, std::chrono::seconds(kWindowSeconds)));
    std::string visible;
    EXPECT_NE(m_session.Xdotool({"search", "--onlyvisible", "--name", "^Pellago$"}, &visible), 0) << visible;
    // ... but it is not, until a second start asks it to show itself.
    EXPECT_EQ(m_session.Run({}), kAnotherInstanceRuns);
    EXPECT_FALSE(m_session.WaitForWindow("^Pellago$", kWindowSeconds, true).empty());
    ::kill(lower.Pid(), SIGTERM);
    EXPECT_EQ(lower.Wait(), 0) << Slurp(m_session.Folder("lower.log"));
}

TEST_F(PellagoProcess, AutostartSwitchesWriteTheEntryButOnlyHandOverWhileAnInstanceRuns) {
    const std::string entry = m_session.ConfigHome() + "/autostart/pellago.desktop";
    EXPECT_EQ(m_session.Run({"/enable_autostart"}), 0);
    std::string text = Slurp(entry);
    EXPECT_NE(text.find(std::string("Exec=\"") + PELLAGO_PATH + "\" /autorun\n"), std::string::npos) << text;
    EXPECT_EQ(m_session.Run({"/disable_autostart"}), 0);
    EXPECT_FALSE(FileExists(entry));

    std::string window;
    Process running = m_session.StartShown({}, m_session.Folder("running.log"), window);
    ASSERT_FALSE(window.empty()) << Slurp(m_session.Folder("running.log"));
    EXPECT_EQ(m_session.Run({"/enable_autostart"}), kAnotherInstanceRuns);
    EXPECT_FALSE(FileExists(entry));
    ::kill(running.Pid(), SIGTERM);
    EXPECT_EQ(running.Wait(), 0);
}

TEST_F(PellagoProcess, ExitInTheMiddleThenStartAgainResumes) {
    TempDir www;
    const int64_t size = 40 * 1024 * 1024;
    WriteRandomFile(www.File("big.bin"), size, 11);
    const std::string accessLog = www.File("access.log");
    NginxServer server(www.Path(), "limit_rate 1m; access_log " + accessLog + ";");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    const std::string partial = m_session.DownloadFolder() + "/big.bin.tmp";
    const std::string done = m_session.DownloadFolder() + "/big.bin";

    Process first = m_session.Start({server.Url("/big.bin")}, m_session.Folder("first.log"));
    ConfirmUrlDialog();
    ASSERT_TRUE(WaitUntil([&] { return AllocatedBytes(partial) > size / 5; }, 120s));
    ::kill(first.Pid(), SIGTERM);  // the session ends as Exit would end it
    ASSERT_EQ(first.Wait(), 0) << Slurp(m_session.Folder("first.log"));
    ASSERT_FALSE(FileExists(done));
    std::string window;
    Process second = m_session.StartShown({}, m_session.Folder("second.log"), window);
    ASSERT_FALSE(window.empty()) << Slurp(m_session.Folder("second.log"));
    // Stored tasks wait for the user: select all, start.
    ASSERT_TRUE(m_session.PressKeys(window, {"ctrl+a", "F5"}));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(done) == size; }, 240s)) << Slurp(m_session.Folder("second.log"));
    EXPECT_EQ(Sha256OfFile(done), Sha256OfFile(www.File("big.bin")));
    ::kill(second.Pid(), SIGTERM);
    EXPECT_EQ(second.Wait(), 0);

    // A run from zero asks for the file without a range (answered 200);
    // a resumed one asks only for ranges. nginx may log a request of the
    // first run late, so the whole log is judged at the end.
    auto wholeFileRequests = [&] {
        std::string log = Slurp(accessLog);
        size_t count = 0;
        for (size_t at = log.find("\" 200 "); at != std::string::npos; at = log.find("\" 200 ", at + 1)) ++count;
        return count;
    };
    auto openConnections = [&] {
        std::string out;
        RunCommand({"ss", "-Htn", "state", "established", "( sport = :" + std::to_string(server.Port()) + " )"}, &out);
        return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return openConnections().empty(); }, 60s));
    EXPECT_EQ(wholeFileRequests(), 1u) << "the second run started from zero\n" << Slurp(accessLog);
}

}  // namespace
}  // namespace pellago::test
