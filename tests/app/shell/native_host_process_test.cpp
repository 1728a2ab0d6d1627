// The browsers' native-messaging host as a browser runs it: framed JSON on
// standard input, one framed answer on standard output. Bad frames are
// answered with an error; a good one reaches the program over D-Bus, which
// the host starts when none runs, and the answer waits for the dialog.
#include <cstring>

#include "program_test.h"
#include "support/nginx_server.h"

namespace pellago::test {
namespace {

using namespace std::chrono_literals;

std::string Frame(const std::string& body, uint32_t length) {
    std::string frame(4, '\0');
    std::memcpy(frame.data(), &length, 4);
    return frame + body;
}
std::string Frame(const std::string& body) { return Frame(body, static_cast<uint32_t>(body.size())); }

// The JSON of the one frame the host wrote; "" when it wrote anything else.
std::string AnswerOf(const std::string& output) {
    if (output.size() < 4) return {};
    uint32_t length = 0;
    std::memcpy(&length, output.data(), 4);
    return output.size() == 4 + length ? output.substr(4) : std::string();
}

class NativeHost : public ProgramTest {
protected:
    // Starts the host on the bytes; its answer goes to `name`.out.
    Process StartHost(const std::string& input, const std::string& name) {
        WriteFile(m_session.Folder(name + ".in"), input);
        return StartInSession({"sh", "-c", "exec \"$0\" <\"$1\" >\"$2\"", PELLAGO_HOST_PATH, m_session.Folder(name + ".in"),
                               m_session.Folder(name + ".out")},
                              m_session.Folder(name + ".log"));
    }
    std::string HostAnswer(const std::string& name) { return AnswerOf(Slurp(m_session.Folder(name + ".out"))); }
};

TEST_F(NativeHost, BadFramesAreAnsweredWithAnErrorAndNeverCrashIt) {
    const std::string link = R"("url": "http://127.0.0.1/a.zip")";
    // The error texts as they stand in the JSON answer, quotes escaped.
    const struct {
        const char* m_szName;
        std::string m_strInput;
        const char* m_szError;
    } cases[] = {
        {"length over the limit", Frame("{}", 1024 * 1024 + 1), "too large"},
        {"largest length", Frame("{}", 0xFFFFFFFFu), "too large"},
        {"truncated length", std::string("\x10\x00", 2), "truncated"},
        {"truncated body", Frame(R"({"url": "http://h/)", 100), "truncated"},
        {"not JSON", Frame("url=http://h/a.zip"), "not JSON"},
        {"invalid UTF-8", Frame("{\"url\": \"http://h/\xff.zip\"}"), "not JSON"},
        {"nested deeply", Frame(std::string(100000, '[')), "not JSON"},
        {"not an object", Frame(R"(["http://h/a.zip"])"), "not an object"},
        {"no url", Frame(R"({"referer": "http://h/"})"), R"(\"url\")"},
        {"url a number", Frame(R"({"url": 7})"), R"(\"url\")"},
        {"referer a number", Frame("{" + link + R"(, "referer": 1})"), R"(\"referer\" is not a string)"},
        {"cookie an object", Frame("{" + link + R"(, "cookie": {}})"), R"(\"cookie\" is not a string)"},
        {"method 2", Frame("{" + link + R"(, "method": 2})"), R"(\"method\")"},
        {"method as text", Frame("{" + link + R"(, "method": "0"})"), R"(\"method\")"},
        {"file URL", Frame(R"({"url": "file:///etc/passwd"})"), "no download link"},
        {"script and mail links", Frame(R"({"url": "javascript:alert(1)\nmailto:a@b\n  \n"})"), "no download link"},
        {"line break in the cookie", Frame("{" + link + R"(, "cookie": "a=b\r\nX-Evil: 1"})"), "control character"},
        {"NUL in the request data", Frame("{" + link + R"(, "requestData": "a\u0000b"})"), "NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_szName);
        Process host = StartHost(c.m_strInput, "bad");
        ASSERT_TRUE(WaitUntil([&] { return !host.Running(); }, 60s));
        EXPECT_EQ(host.Wait(), 0) << Slurp(m_session.Folder("bad.log"));  // a signal gives -1
        std::string answer = HostAnswer("bad");
        EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << answer;
        EXPECT_NE(answer.find(c.m_szError), std::string::npos) << answer;
    }
    // Nothing at all: the browser is done, and nothing is written.
    Process quiet = StartHost("", "quiet");
    EXPECT_TRUE(WaitUntil([&] { return !quiet.Running(); }, 60s));
    EXPECT_EQ(quiet.Wait(), 0);
    EXPECT_EQ(Slurp(m_session.Folder("quiet.out")), "");
    EXPECT_EQ(ServiceOwner(), 0);  // no bad frame started the program
}

TEST_F(NativeHost, StartsTheProgramAndAnswersOnceTheDialogCloses) {
    TempDir www;
    const int64_t size = 4 * 1024 * 1024;
    WriteRandomFile(www.File("file.bin"), size, 21);
    const std::string log = www.File("access.log");
    // Slow enough to be still downloading when it is offered again.
    NginxServer server(www.Path(), "limit_rate 256k; access_log " + log + " bridge;");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    const std::string page = server.Url("/page.html");
    auto offer = [&](const std::string& path) {
        return Frame(R"({"url": ")" + server.Url(path) + R"(", "referer": ")" + page +
                     R"(", "cookie": "session=abc", "requestData": "", "method": 0})");
    };
    ASSERT_EQ(ServiceOwner(), 0);

    // No program runs: the host starts it, hidden, and its dialog asks.
    Process cancelled = StartHost(offer("/other.bin"), "cancelled");
    Answer("New URL Download", "Escape");
    ASSERT_TRUE(WaitUntil([&] { return !cancelled.Running(); }, 60s));
    EXPECT_EQ(HostAnswer("cancelled"), R"({"result":1})") << Slurp(m_session.Folder("cancelled.log"));
    EXPECT_GT(ServiceOwner(), 0);
    std::string visible;
    EXPECT_NE(m_session.Xdotool({"search", "--onlyvisible", "--name", "^Pellago$"}, &visible), 0) << "autorun shows no window";

    Process confirmed = StartHost(offer("/file.bin"), "confirmed");
    Answer("New URL Download", "Return");
    ASSERT_TRUE(WaitUntil([&] { return !confirmed.Running(); }, 60s));
    EXPECT_EQ(HostAnswer("confirmed"), R"({"result":0})");

    // The same link while it downloads: answered at once, nothing shown.
    Process again = StartHost(offer("/file.bin"), "again");
    ASSERT_TRUE(WaitUntil([&] { return !again.Running(); }, 60s)) << "a dialog opened for a running download";
    EXPECT_EQ(HostAnswer("again"), R"({"result":0})");

    const std::string done = m_session.DownloadFolder() + "/file.bin";
    ASSERT_TRUE(WaitUntil([&] { return FileSize(done) == size; }, 180s));
    EXPECT_EQ(Sha256OfFile(done), Sha256OfFile(www.File("file.bin")));
    // The page and its cookie came along with the request.
    for (const std::string& line : LinesOf(Slurp(log)))
        if (line.rfind("/file.bin|", 0) == 0) {
            EXPECT_EQ(line.substr(0, line.rfind('|')), "/file.bin|" + page + "|session=abc");
        }
    EndServiceOwner();
}

}  // namespace
}  // namespace pellago::test
