// pellago-cli end to end, against a real nginx on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/fault_relay.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

using namespace pellago::test;
using namespace std::chrono_literals;

namespace {

struct CliResult {
    int status;
    std::string output;
};

CliResult RunCli(std::vector<std::string> args) {
    args.insert(args.begin(), PELLAGO_CLI_PATH);
    CliResult result;
    result.status = RunCommand(args, &result.output);
    return result;
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteRandomFile(m_www.File("file.bin"), 6 * 1024 * 1024 + 12345, 11);
        WriteRandomFile(m_www.File("big.bin"), 24 * 1024 * 1024, 12);
        WriteRandomFile(m_www.File("other.bin"), 6 * 1024 * 1024 + 999, 13);
        WriteFile(m_www.File("empty.bin"), "");
        std::string text;
        for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += "line " + std::to_string(i) + " of text\n";
        WriteFile(m_www.File("text.txt"), text);
        std::string root = m_www.Path();
        m_pServer = std::make_unique<NginxServer>(
            root,
            "location /norange/ { alias " + root + "/; max_ranges 0; }\n"
            // The first request (no Range) gets one file, ranged ones another:
            // the size changes between requests.
            "location = /changing.bin { if ($http_range) { rewrite ^ /other.bin break; } rewrite ^ /file.bin break; }\n"
            // A filter drops Content-Length: the body comes chunked, size unknown.
            "location /chunked/ { alias " + root + "/; sub_filter 'never-there' 'x'; sub_filter_once off; "
            "sub_filter_types *; }\n");
        if (!m_pServer->Ok()) GTEST_SKIP() << "nginx did not start";
    }

    std::string Url(const std::string& path) const { return m_pServer->Url(path); }
    std::string Out(const std::string& name) const { return m_out.File(name); }

    TempDir m_www;
    TempDir m_out;
    std::unique_ptr<NginxServer> m_pServer;
};

TEST_F(CliTest, DownloadsWithOneAndEightConnections) {
    for (const char* connections : {"1", "8"}) {
        std::string name = std::string("file-") + connections + ".bin";
        CliResult result = RunCli({"-q", "-x", connections, "-d", m_out.Path(), "-o", name, Url("/file.bin")});
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(Sha256OfFile(Out(name)), Sha256OfFile(m_www.File("file.bin"))) << connections;
        EXPECT_FALSE(FileExists(Out(name + ".tmp")));
        EXPECT_FALSE(FileExists(Out(name + ".cfg")));
    }
}

TEST_F(CliTest, ServerWithoutRangesUsesOneConnectionAndCompletes) {
    CliResult result = RunCli({"-q", "-x", "8", "-d", m_out.Path(), Url("/norange/file.bin")});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(Sha256OfFile(Out("file.bin")), Sha256OfFile(m_www.File("file.bin")));
}

TEST_F(CliTest, SizeChangingBetweenRequestsFails) {
    CliResult result = RunCli({"-q", "-x", "4", "--retry-wait", "1", "-d", m_out.Path(), Url("/changing.bin")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("ERR: 10001014 FILE_SIZE_NOT_MATCH"), std::string::npos) << result.output;
}

TEST_F(CliTest, ChunkedBodyOfUnknownSize) {
    CliResult result = RunCli({"-q", "-x", "4", "-d", m_out.Path(), Url("/chunked/text.txt")});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(Sha256OfFile(Out("text.txt")), Sha256OfFile(m_www.File("text.txt")));
}

TEST_F(CliTest, ZeroLengthFile) {
    CliResult result = RunCli({"-q", "-d", m_out.Path(), Url("/empty.bin")});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(FileExists(Out("empty.bin")));
    EXPECT_EQ(FileSize(Out("empty.bin")), 0);
}

TEST_F(CliTest, UsageAndFailureExitCodes) {
    EXPECT_EQ(RunCli({}).status, 2);
    EXPECT_EQ(RunCli({"--bogus", Url("/file.bin")}).status, 2);
    EXPECT_EQ(RunCli({"-x", "0", Url("/file.bin")}).status, 2);
    EXPECT_EQ(RunCli({"--help"}).status, 0);
    CliResult missing = RunCli({"-q", "--retries", "1", "--retry-wait", "1", "-d", m_out.Path(), Url("/missing.bin")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("ERR: 10003005 HTTP_CLIENT_ERROR_4XX"), std::string::npos) << missing.output;
}

// Stopped with Ctrl-C, then resumed: the second run does not start from zero.
TEST_F(CliTest, StoppedDownloadResumes) {
    std::string log = m_out.File("first.log");
    Process first({PELLAGO_CLI_PATH, "-x", "4", "--limit-rate", "4M", "-d", m_out.Path(), Url("/big.bin")}, log);
    std::this_thread::sleep_for(2500ms);
    first.Kill(SIGINT);
    EXPECT_EQ(first.Wait(), 128 + SIGINT);
    ASSERT_TRUE(FileExists(Out("big.bin.cfg")));
    ASSERT_TRUE(FileExists(Out("big.bin.tmp")));

    CliResult second = RunCli({"-x", "4", "-d", m_out.Path(), Url("/big.bin")});
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_NE(second.output.find("Resuming from"), std::string::npos);
    EXPECT_EQ(Sha256OfFile(Out("big.bin")), Sha256OfFile(m_www.File("big.bin")));
}

// kill -9 at random moments, three times, then a final run: the file is whole.
TEST_F(CliTest, SurvivesKillNineThreeTimes) {
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 3; ++round) {
        Process run({PELLAGO_CLI_PATH, "-q", "-x", "6", "--limit-rate", "6M", "-d", m_out.Path(), Url("/big.bin")});
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 1200));
        run.Kill(SIGKILL);
        run.Wait();
    }
    CliResult last = RunCli({"-x", "6", "-d", m_out.Path(), Url("/big.bin")});
    EXPECT_EQ(last.status, 0) << last.output;
    EXPECT_EQ(Sha256OfFile(Out("big.bin")), Sha256OfFile(m_www.File("big.bin")));
}

TEST_F(CliTest, ConnectionsCutEveryFewMegabytes) {
    FaultRelay relay(m_pServer->Port(), 3 * 1024 * 1024 + 777);
    std::string url = "http://127.0.0.1:" + std::to_string(relay.Port()) + "/big.bin";
    CliResult result = RunCli({"-q", "-x", "4", "--retry-wait", "1", "-d", m_out.Path(), url});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_GT(relay.Cuts(), 0);
    EXPECT_EQ(Sha256OfFile(Out("big.bin")), Sha256OfFile(m_www.File("big.bin")));
}

// A file-size limit stands for a full disk: a clear error, the temporary
// file kept, and the download completes once there is room again.
TEST_F(CliTest, FullDiskFailsClearlyAndResumesLater) {
    if (!HaveProgram("prlimit")) GTEST_SKIP() << "prlimit is missing";
    std::string output;
    int status = RunCommand({"prlimit", "--fsize=4194304", PELLAGO_CLI_PATH, "-q", "-x", "1", "-d", m_out.Path(), "-o",
                             "limited.bin", Url("/big.bin")},
                            &output);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("ERR: 27 File too large"), std::string::npos) << output;
    EXPECT_TRUE(FileExists(Out("limited.bin.tmp")));
    EXPECT_TRUE(FileExists(Out("limited.bin.cfg")));

    CliResult resumed = RunCli({"-x", "1", "-d", m_out.Path(), "-o", "limited.bin", Url("/big.bin")});
    EXPECT_EQ(resumed.status, 0) << resumed.output;
    EXPECT_NE(resumed.output.find("Resuming from"), std::string::npos);
    EXPECT_EQ(Sha256OfFile(Out("limited.bin")), Sha256OfFile(m_www.File("big.bin")));
}

}  // namespace

namespace {

TEST(CliTorrent, ShowFilesListsWhatATorrentHolds) {
    if (!HaveProgram("mktorrent")) GTEST_SKIP() << "mktorrent missing";
    TempDir dir;
    std::string root = dir.File("Caf\xc3\xa9 album");
    RunCommand({"mkdir", "-p", root + "/disc 2"});
    WriteRandomFile(root + "/01.flac", 100000, 1);
    WriteFile(root + "/disc 2/02.flac", "two");
    WriteFile(root + "/cover \x1b[31mred.jpg", "");
    std::string torrent = dir.File("album.torrent");
    std::string output;
    ASSERT_EQ(RunCommand({"mktorrent", "-l", "15", "-a", "http://127.0.0.1:6969/announce", "-w",
                          "http://127.0.0.1/files/", "-o", torrent, root},
                         &output),
              0)
        << output;
    CliResult result = RunCli({"--show-files", torrent});
    EXPECT_EQ(result.status, 0) << result.output;
    for (const char* line : {"Name: Caf\xc3\xa9 album\n", "Total size: 100003\n", "Piece size: 32768\n",
                             "Trackers: 1\n  http://127.0.0.1:6969/announce\n", "Web seeds: 1\n  http://127.0.0.1/files/\n",
                             "Files: 3\n", "     1         100000  01.flac\n", "     2              0  cover ?[31mred.jpg\n",
                             "     3              3  disc 2/02.flac\n"})
        EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
    EXPECT_NE(result.output.find("Info hash: "), std::string::npos);

    WriteFile(dir.File("junk.torrent"), "not a torrent");
    result = RunCli({"--show-files", dir.File("junk.torrent")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("ERR: 10008006 BITTORRENT_INVALID_TORRENT_FILE"), std::string::npos) << result.output;
}

}  // namespace
