// The real program when downloads finish: the announcement through a
// desktop notification service with its two actions, and Shutdown When
// Done through logind. The services are python3-dbusmock stand-ins on the
// private bus of dbus-run-session; the machine's own are never called.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "desktop_session.h"
#include "support/nginx_server.h"

namespace pellago::test {
namespace {

using namespace std::chrono_literals;

// The exit status a second start ends with once it has handed its arguments to the instance that
// already runs; Download insists on it before looking for the dialog.
constexpr int kAnotherInstanceRuns = 183;
constexpr int kWindowSeconds = 60;
// Passed to WaitForWindow through count(), so a finished download has 180 seconds to bring up its
// window.
constexpr auto kDownloadLimit = 180s;

const char kNotifications[] = "org.freedesktop.Notifications";
const char kNotificationsPath[] = "/org/freedesktop/Notifications";
const char kFileManager[] = "org.freedesktop.FileManager1";
const char kFileManagerPath[] = "/org/freedesktop/FileManager1";
const char kLogind[] = "org.freedesktop.login1";
const char kLogindPath[] = "/org/freedesktop/login1";

// Whole file as bytes, used mostly for failure messages; a file that cannot be read gives an empty
// string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts matches that do not overlap, resuming after each one: "aaaa" holds "aa" twice. The quotes
// matter: "\"PowerOff\"" does not match inside "\"CanPowerOff\"", because an 'n' stands before its
// quote.
size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

class CompletionProcess : public ::testing::Test {
protected:
    // Skips the test rather than failing it when there is no X server, no xdotool, or no private
    // bus from dbus-run-session.
    void SetUp() override {
        if (!m_session.Ok()) GTEST_SKIP() << "Xvfb or xdotool missing";
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus == nullptr) GTEST_SKIP() << "not inside dbus-run-session";
        m_strBus = bus;
        // logind's stand-in lives on the same private bus.
        m_session.AddEnvironment("DBUS_SYSTEM_BUS_ADDRESS=" + m_strBus);
    }

    // dbus-send with a reply, on the private bus; its output.
    std::string Call(const std::string& destination, const std::string& path, const std::string& method,
                     const std::vector<std::string>& arguments = {}) {
        // The exit status is ignored and only the output is returned, so a service not yet on the
        // bus gives text without the marker a readiness check looks for, and WaitUntil simply asks
        // again.
        std::vector<std::string> argv{"env", "DBUS_SYSTEM_BUS_ADDRESS=" + m_strBus, "dbus-send", "--session",
                                      "--print-reply", "--dest=" + destination, path, method};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string output;
        RunCommand(argv, &output);
        return output;
    }
    // Every call the stand-in received, as dbus-send prints them.
    std::string MockCalls(const std::string& destination, const std::string& path) {
        // GetCalls belongs to dbusmock's own interface, so asking for it adds no call to the list
        // it returns.
        return Call(destination, path, "org.freedesktop.DBus.Mock.GetCalls");
    }

    // Runs python3 -m dbusmock with the given arguments and logs to name.log. A mock that is not
    // ready within 60 seconds fails the test, but its process is still returned so the test goes
    // on to report more.
    Process StartMock(const std::vector<std::string>& arguments, const std::string& name,
                      const std::function<bool()>& ready) {
        std::vector<std::string> argv{"env", "DBUS_SYSTEM_BUS_ADDRESS=" + m_strBus, "/usr/bin/python3", "-m", "dbusmock"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Process mock(argv, m_session.Folder(name + ".log"));
        EXPECT_TRUE(WaitUntil(ready, 60s)) << Slurp(m_session.Folder(name + ".log"));
        return mock;
    }
    // `parameters` is the JSON that the logind template receives through -p; "{}" keeps the
    // template's defaults.
    Process StartLogind(const std::string& parameters = "{}") {
        // Ready once it answers; asking the mock itself leaves no call behind.
        return StartMock({"--template", "logind", "-p", parameters}, "logind",
                         [&] { return MockCalls(kLogind, kLogindPath).find("array") != std::string::npos; });
    }

    Process StartPellago() {
        // Stores the main window's id in m_strMain, which CheckShutdownWhenDone later sends its
        // keys to.
        Process pellago = m_session.StartShown({}, m_session.Folder("pellago.log"), m_strMain);
        EXPECT_FALSE(m_strMain.empty()) << Slurp(m_session.Folder("pellago.log"));
        return pellago;
    }
    // A link handed over by a second start, confirmed in its dialog.
    void Download(const std::string& url) {
        // The second start must end with 183, proving the link reached the running instance; only
        // then is the visible URL dialog awaited and confirmed.
        EXPECT_EQ(m_session.Run({url}), kAnotherInstanceRuns);
        std::string dialog = m_session.WaitForWindow("^New URL Download$", kWindowSeconds, true);
        ASSERT_FALSE(dialog.empty()) << "no URL dialog";
        ASSERT_TRUE(m_session.PressKeys(dialog, {"Return"}));
    }
    // Tools > Shut Down When Done, from the keyboard.
    void CheckShutdownWhenDone() { ASSERT_TRUE(m_session.PressKeys(m_strMain, {"alt+t", "s"})); }
    // xdotool search exits with 0 only when a visible window's title matches the regular
    // expression.
    bool WindowShown(const std::string& title) {
        return m_session.Xdotool({"search", "--onlyvisible", "--name", title}) == 0;
    }
    // SIGTERM followed by exit status 0 checks that the program shuts down cleanly with no
    // download left to run.
    void Exit(Process& pellago) {
        ::kill(pellago.Pid(), SIGTERM);
        EXPECT_EQ(pellago.Wait(), 0) << Slurp(m_session.Folder("pellago.log"));
    }

    DesktopSession m_session;
    // Private bus address, also used as the system bus for every command and mock.
    std::string m_strBus;
    // Main window id, filled in by StartPellago.
    std::string m_strMain;
};

// The notification mock advertises actions and body markup, and the file manager mock gets a
// ShowItems method. The download must lead to one notification with both actions, and invoking
// "open-folder" must show the file.
TEST_F(CompletionProcess, NotificationServiceAnnouncesTheDownloadAndItsFolderActionShowsTheFile) {
    TempDir www;
    WriteRandomFile(www.File("R&D.txt"), 64 * 1024, 3);
    NginxServer server(www.Path());
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    Process notifications = StartMock(
        {"--template", "notification_daemon", "-p", R"({"capabilities": "actions body body-markup"})"},
        "notifications", [&] {
            return Call(kNotifications, kNotificationsPath, "org.freedesktop.Notifications.GetCapabilities")
                       .find("actions") != std::string::npos;
        });
    // AddMethod adds ShowItems with input signature "ass" and no output or code. A "method return"
    // reply also proves that the mock is on the bus.
    Process fileManager = StartMock({kFileManager, kFileManagerPath, kFileManager}, "filemanager", [&] {
        return Call(kFileManager, kFileManagerPath, "org.freedesktop.DBus.Mock.AddMethod",
                    {std::string("string:") + kFileManager, "string:ShowItems", "string:ass", "string:", "string:"})
                   .find("method return") != std::string::npos;
    });

    Process pellago = StartPellago();
    // %26 is an encoded '&', so the file is saved as R&D.txt, which tests the markup escaping
    // below.
    Download(server.Url("/R%26D.txt"));
    std::string calls;
    // `calls` is assigned inside the lambda, so a timeout prints the last reply received.
    ASSERT_TRUE(WaitUntil(
        [&] { return Count(calls = MockCalls(kNotifications, kNotificationsPath), "\"Notify\"") == 1; },
        kDownloadLimit))
        << calls << Slurp(m_session.Folder("pellago.log"));
    EXPECT_NE(calls.find("\"Download Complete\""), std::string::npos) << calls;
    // The service shows markup: the server's name is escaped into text.
    EXPECT_NE(calls.find("\"R&amp;D.txt\""), std::string::npos) << calls;
    for (const char* action : {"\"open-file\"", "\"Open File\"", "\"open-folder\"", "\"Open Folder\""})
        EXPECT_NE(calls.find(action), std::string::npos) << action << calls;
    // Announced there, so no corner window.
    EXPECT_FALSE(WindowShown("^Download Complete$"));

    // The user presses "Open Folder" in the notification (id 1, the first).
    std::string output;
    // Makes the mock emit ActionInvoked for notification 1 with "open-folder", as the service does
    // when the user clicks that action.
    RunCommand({"/usr/bin/python3", "-c",
                "import dbus\n"
                "o = dbus.SessionBus().get_object('org.freedesktop.Notifications', '/org/freedesktop/Notifications')\n"
                "o.EmitSignal('org.freedesktop.Notifications', 'ActionInvoked', 'us', [dbus.UInt32(1), "
                "'open-folder'], dbus_interface='org.freedesktop.DBus.Mock')\n"},
               &output);
    const std::string file = m_session.DownloadFolder() + "/R&D.txt";
    std::string shown;
    EXPECT_TRUE(WaitUntil(
        [&] { return (shown = MockCalls(kFileManager, kFileManagerPath)).find("file://" + file) != std::string::npos; },
        60s))
        << output << shown;
    EXPECT_EQ(Count(shown, "\"ShowItems\""), 1u) << shown;
    Exit(pellago);
}

// Shut Down When Done is checked before the download, so finishing it opens the countdown; logind
// must then be asked CanPowerOff once and PowerOff once.
TEST_F(CompletionProcess, ShutdownWhenDoneCountsDownAndPowersOffOnce) {
    TempDir www;
    WriteRandomFile(www.File("a.bin"), 256 * 1024, 4);
    NginxServer server(www.Path());
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    Process logind = StartLogind();
    Process pellago = StartPellago();
    CheckShutdownWhenDone();
    Download(server.Url("/a.bin"));
    ASSERT_FALSE(m_session.WaitForWindow("^Shut Down Computer$", static_cast<int>(kDownloadLimit.count()), true).empty())
        << Slurp(m_session.Folder("pellago.log"));
    std::string calls;
    ASSERT_TRUE(WaitUntil([&] { return Count(calls = MockCalls(kLogind, kLogindPath), "\"PowerOff\"") > 0; }, 60s))
        << calls;
    EXPECT_EQ(Count(calls, "\"CanPowerOff\""), 1u) << calls;
    EXPECT_EQ(Count(calls, "\"PowerOff\""), 1u) << calls;
    // "boolean false" in the recorded arguments is the non-interactive flag of the logind request.
    EXPECT_NE(calls.find("boolean false"), std::string::npos) << "asked interactively: " << calls;
    Exit(pellago);
}

TEST_F(CompletionProcess, CancelledCountdownNeverPowersOff) {
    TempDir www;
    WriteRandomFile(www.File("a.bin"), 256 * 1024, 5);
    NginxServer server(www.Path());
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    Process logind = StartLogind();
    Process pellago = StartPellago();
    CheckShutdownWhenDone();
    Download(server.Url("/a.bin"));
    std::string countdown =
        m_session.WaitForWindow("^Shut Down Computer$", static_cast<int>(kDownloadLimit.count()), true);
    ASSERT_FALSE(countdown.empty()) << Slurp(m_session.Folder("pellago.log"));
    // Escape in the countdown window cancels it.
    ASSERT_TRUE(m_session.PressKeys(countdown, {"Escape"}));
    ASSERT_TRUE(WaitUntil([&] { return !WindowShown("^Shut Down Computer$"); }, 60s));
    // A countdown left running would ask logind within its ten seconds;
    // twice that passes in silence.
    std::this_thread::sleep_for(20s);
    std::string calls = MockCalls(kLogind, kLogindPath);
    // Without a leading quote this also matches "CanPowerOff", so zero means neither method was
    // called.
    EXPECT_EQ(Count(calls, "PowerOff\""), 0u) << calls;
    Exit(pellago);
}

// logind says no, before or on the request: nothing is said, the countdown
// stays at 0.
TEST_F(CompletionProcess, RefusedPowerOffLeavesTheCountdownOpen) {
    TempDir www;
    WriteRandomFile(www.File("a.bin"), 256 * 1024, 6);
    NginxServer server(www.Path());
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    // One logind behaviour per case: CanPowerOff answering "no", or a PowerOff that raises
    // BlockedByInhibitor.
    struct Case {
        const char* m_szName;
        std::string m_strParameters;
        bool m_bRequestRefused;  // else not even asked
    };
    const Case cases[] = {{"not allowed", R"({"CanPowerOff": "no"})", false},
                          {"refused", "{}", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_szName);
        Process logind = StartLogind(c.m_strParameters);
        // Replaces the template's PowerOff with one that raises a D-Bus error, so the request
        // itself fails.
        if (c.m_bRequestRefused)
            Call(kLogind, kLogindPath, "org.freedesktop.DBus.Mock.AddMethod",
                 {"string:org.freedesktop.login1.Manager", "string:PowerOff", "string:b", "string:",
                  "string:raise dbus.exceptions.DBusException('not now', name='org.freedesktop.login1.BlockedByInhibitor')"});
        Process pellago = StartPellago();
        CheckShutdownWhenDone();
        Download(server.Url("/a.bin"));
        ASSERT_FALSE(
            m_session.WaitForWindow("^Shut Down Computer$", static_cast<int>(kDownloadLimit.count()), true).empty());
        // The call expected exactly once: PowerOff when the request is refused, CanPowerOff when
        // power-off is not allowed.
        const std::string asked = c.m_bRequestRefused ? "\"PowerOff\"" : "\"CanPowerOff\"";
        std::string calls;
        ASSERT_TRUE(WaitUntil([&] { return Count(calls = MockCalls(kLogind, kLogindPath), asked) == 1; }, 60s))
            << calls;
        if (!c.m_bRequestRefused) {
            EXPECT_EQ(Count(calls, "\"PowerOff\""), 0u) << calls;
        }
        // After either refusal the countdown window stays open.
        EXPECT_TRUE(WindowShown("^Shut Down Computer$"));
        Exit(pellago);
        // Removes the downloaded file, so the second case downloads a.bin into an empty folder
        // again.
        std::remove((m_session.DownloadFolder() + "/a.bin").c_str());
    }
}

}  // namespace
}  // namespace pellago::test
