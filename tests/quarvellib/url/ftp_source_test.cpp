/*
 * Tests the FTP download path in two parts. FtpReplyReader and the PASV and SIZE reply parsers are
 * fed literal bytes. FtpSourceConnection is then driven through SourceHarness against a pyftpdlib
 * server set up with a fixed user. The fixture writes two random files and keeps their bytes to
 * compare downloaded bodies. Checks on the command list recorded by the server pin down the exact
 * exchange, with the password shown as ****** and QUIT removed. Misbehaviour is chosen by quirk
 * name through START_FTP.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine_settings.h"
#include "core/error_codes.h"
#include "net/network_settings.h"
#include "quarvellib/url/source_harness.h"
#include "support/ftp_server.h"
#include "support/temp_dir.h"
#include "url/ftp_reply_reader.h"
#include "url/ftp_source_connection.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

using FtpHarness = SourceHarness<FtpSourceConnection>;

// ---- reply reader ----

struct ReplyCase {
    const char* name;
    std::string bytes;
    int32_t code;       // of the first reply, 0 when it is not complete
    std::string text;   // its last line after the code
    size_t taken;       // bytes of the first reply
    int32_t error;
};

// Each row is fed whole, one byte at a time and three bytes at a time, and must give the same
// code, text and consumed count for every split. For example, the multi-line row's 29 bytes are 11
// for "220-hello", 8 for "second" and 10 for "220 done", each counted with its CR LF.
TEST(FtpReplyReaderTest, ReadsRepliesInAnySplit) {
    const ReplyCase cases[] = {
        {"one line", "220 ready\r\nrest", 220, "ready", 11, 0},
        {"bare LF", "331 password?\n", 331, "password?", 14, 0},
        {"code alone", "200\r\n", 200, "", 5, 0},
        {"multi-line", "220-hello\r\nsecond\r\n220 done\r\n", 220, "done", 29, 0},
        // RFC 959: only the same code and a space end it; inner lines may
        // start with other codes or the same code and a dash.
        {"inner lines that look like replies", "230-a\r\n 230 padded\r\n250 other\r\n230-more\r\n230 end\r\n", 230,
         "end", 50, 0},
        {"incomplete line", "220 rea", 0, "", 7, 0},
        {"multi-line without its end", "220-a\r\n220-b\r\n", 0, "", 14, 0},
        {"not a code", "hello\r\n", 0, "", 7, kErrorInvalidFtpResponse},
        {"code out of range", "999 what\r\n", 0, "", 10, kErrorInvalidFtpResponse},
        {"digits run on", "2200 x\r\n", 0, "", 8, kErrorInvalidFtpResponse},
        {"line too long", "220 " + std::string(FtpReplyReader::kMaxLine, 'a') + "\r\n", 0, "", 0,
         kErrorFtpRecvResponseLineFailed},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {c.bytes.size(), size_t{1}, size_t{3}}) {
            FtpReplyReader reader;
            size_t taken = 0;
            // Feeding stops once a reply is ready or the reader has failed; an incomplete line is
            // still consumed, which is why "220 rea" counts 7 bytes taken.
            while (taken < c.bytes.size() && !reader.Ready() && !reader.Failed()) {
                size_t used = reader.Feed(std::string_view(c.bytes).substr(taken, piece));
                // A Feed that takes nothing would otherwise loop forever on the same input.
                if (used == 0) break;
                taken += used;
            }
            EXPECT_EQ(reader.GetError(), c.error);
            EXPECT_EQ(reader.Ready() ? reader.Code() : 0, c.code);
            // The consumed count and text are compared only on rows without an error.
            if (c.error == 0) {
                EXPECT_EQ(taken, c.taken);
                EXPECT_EQ(reader.Text(), c.text);
            }
        }
    }
}

// After a ready reply, Feed consumes nothing until Next, so leftover bytes stay with the caller
// and start the next reply. Lines then returns every line of a multi-line reply joined with LF,
// the CRs dropped.
TEST(FtpReplyReaderTest, ReadsOneReplyAfterAnother) {
    FtpReplyReader reader;
    std::string_view bytes = "150 opening\r\n226-done\r\n226 bye\r\n";
    bytes.remove_prefix(reader.Feed(bytes));
    ASSERT_TRUE(reader.Ready());
    EXPECT_EQ(reader.Code(), 150);
    EXPECT_EQ(reader.Feed(bytes), 0u);  // nothing more until Next
    reader.Next();
    bytes.remove_prefix(reader.Feed(bytes));
    ASSERT_TRUE(reader.Ready());
    EXPECT_EQ(reader.Code(), 226);
    EXPECT_EQ(reader.Lines(), "226-done\n226 bye\n");
    EXPECT_TRUE(bytes.empty());
}

// ParsePasvReply yields only the port, from the last two numbers as high * 256 + low: 195 * 256 +
// 80 = 50000. It needs exactly six comma-separated numbers inside parentheses, each at most 255,
// and it refuses port 0; spaces after commas are allowed.
TEST(FtpReplyTest, PasvAndSizeReplies) {
    struct Pasv {
        std::string text;
        bool ok;
        uint16_t port;
    };
    const Pasv pasv[] = {
        {"Entering Passive Mode (127,0,0,1,195,80).", true, 50000},
        {"Entering Passive Mode (10, 0, 0, 9, 0, 21)", true, 21},  // the address is never used
        {"(127,0,0,1,0,0)", false, 0},
        {"(127,0,0,1,256,1)", false, 0},
        {"(127,0,0,1,4)", false, 0},
        {"(127,0,0,1,4,5,6)", false, 0},
        {"(127,0,0,x,4,5)", false, 0},
        {"127,0,0,1,4,5", false, 0},
        {"(127,0,0,1,4,5", false, 0},
    };
    for (const Pasv& c : pasv) {
        uint16_t port = 0;
        EXPECT_EQ(ParsePasvReply(c.text, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    struct Size {
        std::string text;
        bool ok;
        int64_t size;
    };
    // ParseSizeReply accepts a plus sign and surrounding spaces up to INT64_MAX; a lone sign, a
    // minus, trailing letters, an inner space or a value past 64 bits fails.
    const Size sizes[] = {
        {"300000", true, 300000}, {"+17", true, 17},   {" 0 ", true, 0},       {"9223372036854775807", true, INT64_MAX},
        {"-5", false, 0},         {"12x", false, 0},   {"", false, 0},         {"99999999999999999999", false, 0},
        {"+", false, 0},          {"1 2", false, 0},
    };
    for (const Size& c : sizes) {
        int64_t size = -1;
        EXPECT_EQ(ParseSizeReply(c.text, size), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(size, c.size) << c.text;
        }
    }
}

// ---- against pyftpdlib ----

class FtpSourceTest : public ::testing::Test {
protected:
    // Retries are cut to one with an interval of 1 so failing cases end quickly; the second file
    // sits in a folder whose name contains a space, so the path has to be decoded before CWD.
    void SetUp() override {
        EngineSettings::Instance().ResetForTest();
        EngineSettings::Instance().SetRetryTimes(1);
        EngineSettings::Instance().SetRetryInterval(1);
        WriteRandomFile(m_root.File("root.bin"), 300000, 3);
        RunCommand({"mkdir", "-p", m_root.File("pub/sub dir")});
        WriteRandomFile(m_root.File("pub/sub dir/file.bin"), 200000, 4);
        m_strRootFile = ReadFile(m_root.File("root.bin"));
        m_strSubFile = ReadFile(m_root.File("pub/sub dir/file.bin"));
    }
    // Resets again so settings a test changes, such as the FTP login, do not carry into the next
    // test.
    void TearDown() override { EngineSettings::Instance().ResetForTest(); }

    // The commands of the exchange without the closing QUIT, which is a
    // courtesy the server may or may not read.
    static std::vector<std::string> Exchange(const FtpServer& server) {
        std::vector<std::string> commands = server.Commands();
        std::erase(commands, "QUIT");
        return commands;
    }

    TempDir m_root;
    std::string m_strRootFile;
    std::string m_strSubFile;
};

// Declares the server in the enclosing scope and skips the test when pyftpdlib is unavailable; any
// extra argument, such as a quirk name, follows the fixed user alice and password s3cret.
#define START_FTP(server, ...)                                           \
    FtpServer server(m_root.Path(), "alice", "s3cret" __VA_OPT__(, ) __VA_ARGS__); \
    if (!server.Ok()) GTEST_SKIP() << "pyftpdlib did not start"

// Anonymous login, binary type, SIZE for the length, then PASV and RETR make up the whole
// exchange.
TEST_F(FtpSourceTest, AnonymousDownloadFromTheRootFolder) {
    START_FTP(server);
    FtpHarness h;
    ASSERT_EQ(h.Run(server.Url("/root.bin")), 0);
    EXPECT_EQ(h.m_nLength, 300000);
    EXPECT_EQ(h.m_nFirstOffset, 0);
    EXPECT_FALSE(h.m_bGap);
    EXPECT_TRUE(h.m_strBody == m_strRootFile);
    EXPECT_EQ(h.m_source.m_nFileLength, 300000);
    // The multi-line greeting was read whole; no CWD for the root, no REST at 0.
    const std::vector<std::string> expected = {"USER anonymous", "PASS ******", "TYPE I", "SIZE root.bin", "PASV",
                                               "RETR root.bin"};
    EXPECT_EQ(Exchange(server), expected);
}

// The start 65536 is sent as REST before RETR and the body begins there, while m_nLength still
// reports the full size from SIZE. The decoded path is split, so CWD gets the folder with a
// trailing slash and SIZE and RETR get the bare name.
TEST_F(FtpSourceTest, PasswordLoginFileInASubfolderFromAPosition) {
    START_FTP(server);
    FtpHarness h;
    UrlDataSource data;
    // The source's own login wins over the one in the URL.
    data.m_strUrl = server.Url("/pub/sub%20dir/file.bin", "bob:wrong");
    data.m_strUserName = "alice";
    data.m_strPassword = "s3cret";
    ASSERT_EQ(h.Run(data, 65536), 0);
    EXPECT_EQ(h.m_nLength, 200000);  // the whole size, as SIZE tells it
    EXPECT_EQ(h.m_nFirstOffset, 65536);
    EXPECT_FALSE(h.m_bGap);
    EXPECT_TRUE(h.m_strBody == m_strSubFile.substr(65536));
    EXPECT_EQ(h.m_source.m_nRangeSupport, kRangesSupported);
    const std::vector<std::string> expected = {"USER alice",     "PASS ******",        "CWD pub/sub dir/",
                                               "TYPE I",         "SIZE file.bin",      "PASV",
                                               "REST 65536",     "RETR file.bin"};
    EXPECT_EQ(Exchange(server), expected);
}

// Each row gives the login from one place only. One server serves all rows, so only the USER
// command of this row is checked, found by counting the commands already recorded before the run.
TEST_F(FtpSourceTest, LoginComesFromTheSourceTheUrlOrTheSettings) {
    START_FTP(server);
    struct Login {
        const char* name;
        std::string urlLogin, user, password, settingUser, settingPassword;
        int32_t expected;
        std::string userCommand;
    };
    const Login cases[] = {
        {"URL login", "alice:s3cret", "", "", "", "", 0, "USER alice"},
        {"settings", "", "", "", "alice", "s3cret", 0, "USER alice"},
        {"default anonymous", "", "", "", "", "", 0, "USER anonymous"},
        {"wrong password", "", "alice", "nope", "", "", kErrorFtpPassCommandFailed, "USER alice"},
        {"unknown user", "mallory:x", "", "", "", "", kErrorFtpPassCommandFailed, "USER mallory"},
    };
    for (const Login& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSettings::Instance().ResetForTest();
        EngineSettings::Instance().SetRetryTimes(1);
        EngineSettings::Instance().SetRetryInterval(1);
        if (!c.settingUser.empty()) EngineSettings::Instance().SetFtpUser(c.settingUser);
        if (!c.settingPassword.empty()) EngineSettings::Instance().SetFtpPassword(c.settingPassword);
        size_t before = Exchange(server).size();
        UrlDataSource data;
        data.m_strUrl = server.Url("/pub/sub%20dir/file.bin", c.urlLogin);
        data.m_strUserName = c.user;
        data.m_strPassword = c.password;
        FtpHarness h;
        EXPECT_EQ(h.Run(data), c.expected);
        if (c.expected == 0) {
            EXPECT_TRUE(h.m_strBody == m_strSubFile);
        } else {
            EXPECT_EQ(h.m_pConnection->Attempts(), 0);  // a refused login is never tried again
        }
        std::vector<std::string> commands = Exchange(server);  // a late QUIT of the last case is left out
        ASSERT_GT(commands.size(), before);
        EXPECT_EQ(commands[before], c.userCommand);
    }
}

struct Quirk {
    const char* quirk;
    std::string path;
    int64_t position;
    int32_t expected;
};

// Each row starts a server with its own quirk, or none. The returned code names the step that
// failed: the greeting, reading the SIZE reply, SIZE itself, or CWD.
TEST_F(FtpSourceTest, ServerMisbehaviourEndsInItsCode) {
    const Quirk cases[] = {
        {"welcome-120", "/root.bin", 0, kErrorRecvWelcomeMsgFailed},
        {"size-garbage", "/root.bin", 0, kErrorInvalidFtpResponse},
        {"", "/missing.bin", 0, kErrorFtpSizeCommandFailed},
        {"", "/nowhere/root.bin", 0, kErrorFtpCwdCommandFailed},
        // The server names 127.0.0.2, where nothing listens: the data must
        // still come from the host the control connection reached.
        {"pasv-elsewhere", "/root.bin", 1000, 0},
        // The anonymous user is let in by USER alone.
        {"user-230", "/root.bin", 0, 0},
    };
    for (const Quirk& c : cases) {
        SCOPED_TRACE(std::string(c.quirk) + " " + c.path);
        START_FTP(server, c.quirk);
        FtpHarness h;
        EXPECT_EQ(h.Run(server.Url(c.path), c.position), c.expected);
        if (c.expected == 0) {
            EXPECT_TRUE(h.m_strBody == m_strRootFile.substr(c.position));
        }
        std::vector<std::string> commands = Exchange(server);
        // With user-230 the server accepts USER alone, so no PASS may be sent.
        if (std::string(c.quirk) == "user-230") {
            EXPECT_EQ(std::count(commands.begin(), commands.end(), "PASS ******"), 0);
        }
    }
}

// With close-after-226 the server hangs up the control connection after the transfer reply, and
// the download must still finish with every byte, so that close cannot count as a failure.
TEST_F(FtpSourceTest, ControlClosedAfterTheFinalReplyStillCompletes) {
    START_FTP(server, "close-after-226");
    // Read slowly, so that the server has sent everything, replied and hung
    // up long before the data has been read.
    NetworkSettings::Instance().SetDownloadLimit(1 << 20);
    FtpHarness h;
    EXPECT_EQ(h.Run(server.Url("/root.bin")), 0);
    // Reset right after the run so the limit does not slow the checks or later tests.
    NetworkSettings::Instance().SetDownloadLimit(0);
    EXPECT_TRUE(h.m_strBody == m_strRootFile);
}

// With REST refused, a download from 0 still works because no REST is sent at 0. A start at 65536
// fails with the REST error, marks the source as unable to serve ranges and delivers no body.
TEST_F(FtpSourceTest, FailedRestStopsTheSourceFromSplitting) {
    START_FTP(server, "no-rest");
    FtpHarness whole;
    EXPECT_EQ(whole.Run(server.Url("/root.bin")), 0);
    EXPECT_TRUE(whole.m_strBody == m_strRootFile);

    FtpHarness ranged;
    EXPECT_EQ(ranged.Run(server.Url("/root.bin"), 65536), kErrorFtpRestCommandFailed);
    EXPECT_EQ(ranged.m_source.m_nRangeSupport, kRangesUnsupported);
    EXPECT_EQ(ranged.m_pConnection->Attempts(), 0);  // asking again gets the same answer
    EXPECT_TRUE(ranged.m_strBody.empty());
}

// The encoded CR LF would split one command into two if sent; the URL is refused before any
// command reaches the server.
TEST_F(FtpSourceTest, LineBreaksInTheUrlNeverReachTheServer) {
    START_FTP(server);
    FtpHarness h;
    EXPECT_EQ(h.Run(server.Url("/root.bin%0D%0ADELE%20root.bin")), kErrorInvalidUrl);
    EXPECT_TRUE(server.Commands().empty());
}

// FreePort gives a port nothing listens on. The run must fail with a specific code, neither 0 nor
// -1, and Attempts reports 1, whereas a refused login or REST reports 0.
TEST_F(FtpSourceTest, NoServerEndsWithTheConnectError) {
    FtpHarness h;
    uint16_t port = FreePort();
    int32_t code = h.Run("ftp://127.0.0.1:" + std::to_string(port) + "/f.bin");
    EXPECT_NE(code, 0);
    EXPECT_NE(code, -1);
    EXPECT_EQ(h.m_pConnection->Attempts(), 1);
}

}  // namespace
