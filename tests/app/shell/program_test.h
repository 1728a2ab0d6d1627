#pragma once
// The fixture of the process tests of the browser bridge, the magnet
// handler and the reports: the real program on the test's own X server, in
// the private D-Bus session of dbus-run-session.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "desktop_session.h"

namespace pellago::test {

class ProgramTest : public ::testing::Test {
protected:
    static constexpr int kWindowSeconds = 60;

    void SetUp() override;

    // Runs a command with the session's environment; returns its status.
    int RunInSession(std::vector<std::string> argv, std::string* output = nullptr);
    Process StartInSession(std::vector<std::string> argv, const std::string& log);
    // Waits for the window with this exact title and presses the key in it.
    void Answer(const std::string& title, const std::string& key);
    // The process that owns the program's D-Bus service, 0 when none does.
    pid_t ServiceOwner();
    // Ends the program that owns the service (started by someone else, so
    // not a child of ours) and waits until it is gone.
    void EndServiceOwner();

    DesktopSession m_session;
    std::string m_strBus;
};

std::string Slurp(const std::string& path);
std::vector<std::string> LinesOf(const std::string& text);
// The text as the task file stores wide strings (UTF-16LE), to look for it there.
std::string Utf16Le(const std::string& ascii);

}  // namespace pellago::test
