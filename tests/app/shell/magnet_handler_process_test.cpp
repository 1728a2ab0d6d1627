// "magnet:" links opened through the desktop: the handler registered for a
// temporary HOME, then xdg-open starts the program with the link, or hands
// the link to the program that runs.
#include <fstream>

#include "program_test.h"

namespace pellago::test {
namespace {

using namespace std::chrono_literals;

constexpr char kFirst[] = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=first";
constexpr char kSecond[] = "magnet:?xt=urn:btih:89abcdef0123456789abcdef0123456789abcdef&dn=second";

class MagnetHandler : public ProgramTest {};

TEST_F(MagnetHandler, XdgOpenStartsTheProgramOrHandsTheLinkToTheRunningOne) {
    if (!HaveProgram("xdg-open") || !HaveProgram("xdg-mime")) GTEST_SKIP() << "xdg-utils is not installed";
    // xdg-open falls back to a browser when no handler takes the link: "true" takes it quietly.
    m_session.AddEnvironment("BROWSER=true");
    ASSERT_EQ(m_session.Run({"/register"}), 0);
    const std::string entry = Slurp(m_session.Home() + "/.local/share/applications/pellago-magnet.desktop");
    EXPECT_NE(entry.find(std::string("\nExec=") + PELLAGO_PATH + " %u\n"), std::string::npos) << entry;
    std::string handler;
    ASSERT_EQ(RunInSession({"xdg-mime", "query", "default", "x-scheme-handler/magnet"}, &handler), 0);
    EXPECT_EQ(handler, "pellago-magnet.desktop\n");

    // Nothing runs: xdg-open starts the program with the link.
    Process opener = StartInSession({"xdg-open", kFirst}, m_session.Folder("first.log"));
    Answer("New Magnet Download", "Return");
    const std::string taskFile = m_session.ConfigHome() + "/Pellago/Config/PellagoTasks.dat";
    EXPECT_TRUE(WaitUntil([&] { return Slurp(taskFile).find(Utf16Le(kFirst)) != std::string::npos; }, 60s));

    // It runs: the second start hands the link over and ends with 183,
    // which xdg-open passes on as its own failure (4); the link is what counts.
    RunInSession({"xdg-open", kSecond});
    Answer("New Magnet Download", "Return");
    EXPECT_TRUE(WaitUntil([&] { return Slurp(taskFile).find(Utf16Le(kSecond)) != std::string::npos; }, 60s));

    EndServiceOwner();
    EXPECT_TRUE(WaitUntil([&] { return !opener.Running(); }, 60s));
}

// The user gave the links to another program: a start leaves that choice
// alone; "/register" is the user asking, and takes them.
TEST_F(MagnetHandler, AStartLeavesAnotherProgramsChoiceAlone) {
    if (!HaveProgram("xdg-mime")) GTEST_SKIP() << "xdg-utils is not installed";
    const std::string applications = m_session.Home() + "/.local/share/applications";
    ASSERT_EQ(RunCommand({"mkdir", "-p", applications}), 0);
    std::ofstream(applications + "/other-client.desktop")
        << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\nMimeType=x-scheme-handler/magnet;\n";
    std::ofstream(m_session.ConfigHome() + "/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/magnet=other-client.desktop\n";
    auto handler = [&] {
        std::string name;
        RunInSession({"xdg-mime", "query", "default", "x-scheme-handler/magnet"}, &name);
        return name;
    };
    // A start that ends at once, after the desktop integration.
    ASSERT_EQ(m_session.Run({"/disable_autostart"}), 0);
    EXPECT_EQ(handler(), "other-client.desktop\n");
    ASSERT_EQ(m_session.Run({"/register"}), 0);
    EXPECT_EQ(handler(), "pellago-magnet.desktop\n");
}

}  // namespace
}  // namespace pellago::test
