// A real browser round trip: headless Chromium with our unpacked extension
// and a private profile opens a page served by nginx; the extension's two
// context-menu actions, run through the DevTools protocol, reach the
// running program through the native host and D-Bus; the dialogs are
// confirmed and the files download with the page as referer and the
// browser's cookie.
#include "program_test.h"
#include "support/nginx_server.h"

namespace pellago::test {
namespace {

using namespace std::chrono_literals;

constexpr char kPage[] = R"html(<!DOCTYPE html>
<html><body>
<a href="/file.bin">one file</a>
<a href="/other.iso">another</a>
<a href="mailto:someone@example.invalid">mail</a>
<a href="javascript:void(0)">script</a>
<img src="/pic.png" alt="">
</body></html>
)html";

class BrowserRoundTrip : public ProgramTest {};

TEST_F(BrowserRoundTrip, ContextMenuActionsReachTheProgramWithRefererAndCookie) {
    if (!HaveProgram("chromium")) GTEST_SKIP() << "chromium is not installed";
    TempDir www;
    WriteFile(www.File("page.html"), kPage);
    WriteRandomFile(www.File("file.bin"), 1024 * 1024, 31);
    WriteRandomFile(www.File("other.iso"), 64 * 1024, 32);
    WriteRandomFile(www.File("pic.png"), 4096, 33);
    const std::string log = www.File("access.log");
    NginxServer server(www.Path(), "access_log " + log + " bridge;"
                                   " location = /page.html { add_header Set-Cookie \"session=s3cr3t; Path=/\"; }");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    const std::string page = server.Url("/page.html");

    // The browser's profile is Chromium's folder in the session's
    // configuration folder, so "/register" finds the browser and writes
    // the host's manifest there.
    const std::string profile = m_session.ConfigHome() + "/chromium";
    ASSERT_EQ(RunCommand({"mkdir", "-p", profile}), 0);
    ASSERT_EQ(m_session.Run({"/register"}), 0);
    const std::string manifest = Slurp(profile + "/NativeMessagingHosts/org.pellago.browser_host.json");
    ASSERT_NE(manifest.find("chrome-extension://iifkfffdhedcimocbhgiadbfhkahpiif/"), std::string::npos) << manifest;

    std::string window;
    Process pellago = m_session.StartShown({}, m_session.Folder("pellago.log"), window);
    ASSERT_FALSE(window.empty()) << Slurp(m_session.Folder("pellago.log"));

    const std::string results = m_session.Folder("cdp.txt");
    Process driver = StartInSession({"/usr/bin/python3", PELLAGO_SOURCE_DIR "/tests/app/shell/cdp_driver.py",
                                     PELLAGO_SOURCE_DIR "/browser", profile, page, server.Url("/file.bin"), results},
                                    m_session.Folder("cdp.log"));
    // "Download with Pellago" on the link: the URL dialog, confirmed.
    Answer("New URL Download", "Return");
    // "Download all links with Pellago": the links dialog, every link checked.
    Answer("Download Links", "Return");
    ASSERT_TRUE(WaitUntil([&] { return !driver.Running(); }, 120s));
    const std::string said = Slurp(results);
    EXPECT_NE(said.find("id=iifkfffdhedcimocbhgiadbfhkahpiif\n"), std::string::npos) << said;
    ASSERT_EQ(said.find("error="), std::string::npos) << said << Slurp(results + ".chromium.log");
    EXPECT_NE(said.find("link={\"result\": 0}\n"), std::string::npos) << said;
    EXPECT_NE(said.find("all={\"result\": 0}\n"), std::string::npos) << said;

    // Pellago's requests (its own user agent, not the browser's): the link
    // twice, the other link and the image, each with the page and the cookie.
    auto ours = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : LinesOf(Slurp(log)))
            if (line.find("HeadlessChrome") == std::string::npos) lines.push_back(line.substr(0, line.rfind('|')));
        return lines;
    };
    ASSERT_TRUE(WaitUntil([&] { return FileSize(m_session.DownloadFolder() + "/other.iso") == 64 * 1024 &&
                                       FileSize(m_session.DownloadFolder() + "/pic.png") == 4096; }, 180s))
        << Slurp(log);
    std::set<std::string> paths;
    for (const std::string& line : ours()) {
        EXPECT_EQ(line.substr(line.find('|')), "|" + page + "|session=s3cr3t") << line;
        paths.insert(line.substr(0, line.find('|')));
    }
    EXPECT_EQ(paths, (std::set<std::string>{"/file.bin", "/other.iso", "/pic.png"}));
    EXPECT_EQ(Sha256OfFile(m_session.DownloadFolder() + "/file.bin"), Sha256OfFile(www.File("file.bin")));

    ::kill(pellago.Pid(), SIGTERM);
    EXPECT_EQ(pellago.Wait(), 0) << Slurp(m_session.Folder("pellago.log"));
}

}  // namespace
}  // namespace pellago::test
