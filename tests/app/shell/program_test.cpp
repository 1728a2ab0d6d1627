/*
 * Helpers for the process-test fixture. Text helpers read logs and match wide strings in the task
 * file. SetUp skips the test unless the X session and a private D-Bus are present, then points the
 * program's system bus at that same private bus. Wrappers prefix commands with the session's
 * environment. Two more methods find and end whichever process owns the program's D-Bus name.
 */
#include "program_test.h"

#include <fstream>
#include <sstream>

namespace pellago::test {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each byte is followed by a zero byte, which is UTF-16LE only for ASCII input: "ab" becomes 'a',
// 0, 'b', 0.
std::string Utf16Le(const std::string& ascii) {
    std::string wide;
    for (char c : ascii) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

void ProgramTest::SetUp() {
    if (!m_session.Ok()) GTEST_SKIP() << "Xvfb or xdotool missing";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr) GTEST_SKIP() << "not inside dbus-run-session";
    m_strBus = bus;
    m_session.AddEnvironment("DBUS_SYSTEM_BUS_ADDRESS=" + m_strBus);
}

// argv is appended after the entries of m_session.Environment(), so the program runs with the
// session's environment in front of its own arguments.
int ProgramTest::RunInSession(std::vector<std::string> argv, std::string* output) {
    std::vector<std::string> command = m_session.Environment();
    command.insert(command.end(), argv.begin(), argv.end());
    return RunCommand(command, output);
}

Process ProgramTest::StartInSession(std::vector<std::string> argv, const std::string& log) {
    std::vector<std::string> command = m_session.Environment();
    command.insert(command.end(), argv.begin(), argv.end());
    return Process(command, log);
}

void ProgramTest::Answer(const std::string& title, const std::string& key) {
    std::string window = m_session.WaitForWindow("^" + title + "$", kWindowSeconds, true);
    ASSERT_FALSE(window.empty()) << "no window \"" << title << "\"";
    ASSERT_TRUE(m_session.PressKeys(window, {key}));
}

pid_t ProgramTest::ServiceOwner() {
    std::string output;
    RunCommand({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.pellago.Pellago"},
               &output);
    // The PID follows the literal "uint32 ", whose 7 characters are skipped. A reply without that
    // field, such as an error because nobody owns the name, gives 0.
    size_t at = output.find("uint32 ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(output.substr(at + 7)));
}

void ProgramTest::EndServiceOwner() {
    pid_t pid = ServiceOwner();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // Not our child: gone, or a zombie its new parent has yet to reap.
    auto gone = [pid] {
        // An empty read means /proc has no entry for the PID any more.
        std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
        return status.empty() || status.find("\nState:\tZ") != std::string::npos;
    };
    EXPECT_TRUE(WaitUntil(gone, 60s));
}

}  // namespace pellago::test
