// pellago-cli end to end, against a real nginx on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/fault_relay.h"
#include "support/nginx_server.h"
#include "support/resume_record_text.h"
#include "support/temp_dir.h"

using namespace pellago::test;
using namespace std::chrono_literals;

namespace {

// Exit status and combined output of one pellago-cli run, as RunCommand fills them in.
struct CliResult {
    int status;
    std::string output;
};

// Puts the binary path in front of the given arguments. `args` is taken by value, so the caller's
// vector stays as it was.
CliResult RunCli(std::vector<std::string> args) {
    args.insert(args.begin(), PELLAGO_CLI_PATH);
    CliResult result;
    result.status = RunCommand(args, &result.output);
    return result;
}

class CliTest : public ::testing::Test {
protected:
    // Each test gets fresh files in m_www, a new nginx serving them and an empty m_out to download
    // into. The seeds differ per file, so file.bin and other.bin differ in content as well as in
    // size.
    void SetUp() override {
        // 6 MiB plus 12345 bytes, a size that is not a multiple of 1024.
        WriteRandomFile(m_www.File("file.bin"), 6 * 1024 * 1024 + 12345, 11);
        WriteRandomFile(m_www.File("big.bin"), 24 * 1024 * 1024, 12);
        WriteRandomFile(m_www.File("other.bin"), 6 * 1024 * 1024 + 999, 13);
        WriteFile(m_www.File("empty.bin"), "");
        WriteRandomFile(m_www.File("small.bin"), 100000, 14);  // 13 pieces of 8 KiB
        std::string text;
        // Grows the text until it reaches at least 3 MiB. It is read through /chunked/, where the
        // body comes without a length.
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
            "sub_filter_types *; }\n"
            // Room for the long cookies of the resume-record tests.
            "large_client_header_buffers 4 256k;\n");
        // A skip in SetUp also skips the test body, so no test runs without a server.
        if (!m_pServer->Ok()) GTEST_SKIP() << "nginx did not start";
    }

    std::string Url(const std::string& path) const { return m_pServer->Url(path); }
    std::string Out(const std::string& name) const { return m_out.File(name); }

    // Served root and download folder; both are fresh for each test.
    TempDir m_www;
    TempDir m_out;
    std::unique_ptr<NginxServer> m_pServer;
};

// The same download runs with 1 and with 8 connections. Each run saves to its own name, so the
// second run can neither resume from nor overwrite the first.
TEST_F(CliTest, DownloadsWithOneAndEightConnections) {
    for (const char* connections : {"1", "8"}) {
        std::string name = std::string("file-") + connections + ".bin";
        CliResult result = RunCli({"-q", "-x", connections, "-d", m_out.Path(), "-o", name, Url("/file.bin")});
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(Sha256OfFile(Out(name)), Sha256OfFile(m_www.File("file.bin"))) << connections;
        // A finished download leaves neither its temporary file nor its side file behind.
        EXPECT_FALSE(FileExists(Out(name + ".tmp")));
        EXPECT_FALSE(FileExists(Out(name + ".cfg")));
    }
}

// A save folder that does not exist is made, parents included; a file in
// the way is refused.
TEST_F(CliTest, MissingSaveFolderIsMade) {
    // Two folder levels, neither of which exists yet.
    std::string folder = Out("new/deeper");
    CliResult result = RunCli({"-q", "-d", folder, Url("/file.bin")});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(Sha256OfFile(folder + "/file.bin"), Sha256OfFile(m_www.File("file.bin")));

    // A plain file named "plain" means "plain/sub" can never be made a folder. The run must end
    // with status 2 and say so.
    WriteFile(Out("plain"), "x");
    CliResult blocked = RunCli({"-q", "-d", Out("plain/sub"), Url("/file.bin")});
    EXPECT_EQ(blocked.status, 2);
    EXPECT_NE(blocked.output.find("cannot be made one"), std::string::npos) << blocked.output;
}

TEST_F(CliTest, ServerWithoutRangesUsesOneConnectionAndCompletes) {
    // /norange/ has max_ranges 0, so nginx ignores Range and always sends the whole file. Eight
    // connections are asked for, yet the result must still match byte for byte.
    CliResult result = RunCli({"-q", "-x", "8", "-d", m_out.Path(), Url("/norange/file.bin")});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(Sha256OfFile(Out("file.bin")), Sha256OfFile(m_www.File("file.bin")));
}

TEST_F(CliTest, SizeChangingBetweenRequestsFails) {
    // The first request sees the size of file.bin, and the ranged ones see the size of other.bin.
    // With four connections the mismatch is met, giving exit status 1 and the named error.
    // `--retry-wait 1` keeps the retries short.
    CliResult result = RunCli({"-q", "-x", "4", "--retry-wait", "1", "-d", m_out.Path(), Url("/changing.bin")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("ERR: 10001014 FILE_SIZE_NOT_MATCH"), std::string::npos) << result.output;
}

TEST_F(CliTest, ChunkedBodyOfUnknownSize) {
    // Four connections are asked for on a body of unknown size; the saved text must still be
    // whole.
    CliResult result = RunCli({"-q", "-x", "4", "-d", m_out.Path(), Url("/chunked/text.txt")});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(Sha256OfFile(Out("text.txt")), Sha256OfFile(m_www.File("text.txt")));
}

TEST_F(CliTest, ZeroLengthFile) {
    // The empty file must still be created, at size 0.
    CliResult result = RunCli({"-q", "-d", m_out.Path(), Url("/empty.bin")});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(FileExists(Out("empty.bin")));
    EXPECT_EQ(FileSize(Out("empty.bin")), 0);
}

TEST_F(CliTest, UsageAndFailureExitCodes) {
    // Status 2 is expected for each usage error: no arguments, an unknown option, zero
    // connections, a non-boolean DHT or UPnP flag, a DHT port outside 1..65535, and entry points
    // with no host, no port, port 0, port 99999 or a space in the host.
    EXPECT_EQ(RunCli({}).status, 2);
    EXPECT_EQ(RunCli({"--bogus", Url("/file.bin")}).status, 2);
    EXPECT_EQ(RunCli({"-x", "0", Url("/file.bin")}).status, 2);
    for (const char* dht : {"--enable-dht=maybe", "--enable-upnp=yes", "--dht-listen-port=0", "--dht-listen-port=65536"})
        EXPECT_EQ(RunCli({dht, Url("/file.bin")}).status, 2) << dht;
    for (const char* entry : {"router", ":6881", "router:0", "router:99999", "a b:1"})
        EXPECT_EQ(RunCli({"--dht-entry-point", entry, Url("/file.bin")}).status, 2) << entry;
    // Help exits 0; a 404 exits 1 with the 4xx error.
    EXPECT_EQ(RunCli({"--help"}).status, 0);
    // `--retries 1` and `--retry-wait 1` keep the failing run short.
    CliResult missing = RunCli({"-q", "--retries", "1", "--retry-wait", "1", "-d", m_out.Path(), Url("/missing.bin")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("ERR: 10003005 HTTP_CLIENT_ERROR_4XX"), std::string::npos) << missing.output;
}

// Stopped with Ctrl-C, then resumed: the second run does not start from zero.
TEST_F(CliTest, StoppedDownloadResumes) {
    std::string log = m_out.File("first.log");
    // The output goes to first.log. At 4M a second, 24 MiB takes about 6 s, so the interrupt after
    // 2.5 s lands mid-download.
    Process first({PELLAGO_CLI_PATH, "-x", "4", "--limit-rate", "4M", "-d", m_out.Path(), Url("/big.bin")}, log);
    std::this_thread::sleep_for(2500ms);
    first.Kill(SIGINT);
    // An interrupted run is expected to exit with 128 + SIGINT and to leave both the side file and
    // the temporary file behind for the next run.
    EXPECT_EQ(first.Wait(), 128 + SIGINT);
    ASSERT_TRUE(FileExists(Out("big.bin.cfg")));
    ASSERT_TRUE(FileExists(Out("big.bin.tmp")));

    // No -q here, so the "Resuming from" message shows in the output.
    CliResult second = RunCli({"-x", "4", "-d", m_out.Path(), Url("/big.bin")});
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_NE(second.output.find("Resuming from"), std::string::npos);
    EXPECT_EQ(Sha256OfFile(Out("big.bin")), Sha256OfFile(m_www.File("big.bin")));
}

// Links planted in the save folder where the side file is written: the
// files they point at keep their content and mode, and the side file ends up
// a plain file of its own.
TEST_F(CliTest, PlantedLinksBesideTheSideFileAreNotFollowed) {
    TempDir elsewhere;
    std::string victim = elsewhere.File("victim");
    WriteFile(victim, "precious");
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    // A link is planted at the name the side file is first written to, pointing outside the
    // folder. The 404 run below still writes its side file.
    ASSERT_EQ(symlink(victim.c_str(), Out("missing.bin.cfg.new").c_str()), 0);

    CliResult result = RunCli({"-q", "--retries", "1", "--retry-wait", "1", "-d", m_out.Path(), Url("/missing.bin")});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(ReadFile(victim), "precious");
    // stat follows links and is used on the victim. lstat is used on the side file, so a link
    // there would show up as a link, not as its target.
    struct stat info {};
    ASSERT_EQ(stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_EQ(lstat(Out("missing.bin.cfg").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The side file must be a regular file with mode 0600, whatever the link's target had.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(FileExists(Out("missing.bin.cfg.new")));
}

// Waits, generously, for the condition; false if it never came.
bool WaitFor(const std::function<bool()>& condition) {
    // Up to 1200 tries 50 ms apart, about 60 s in all. The condition is checked once more after
    // the loop, so the result reflects the final state.
    for (int i = 0; i < 1200 && !condition(); ++i) std::this_thread::sleep_for(50ms);
    return condition();
}

// A side file that cannot continue this download is set aside with a
// warning and the download starts afresh in -d; nothing it names is touched.
TEST_F(CliTest, SideFilesThatAreNotThisDownloadsAreSetAside) {
    TempDir elsewhere;
    WriteFile(elsewhere.File("victim.tmp"), "planted");
    WriteFile(elsewhere.File("linked"), "precious");
    // Every case plants a different unusable side file under the same name, then makes the same
    // run.
    const std::string side = Out("small.bin.cfg");
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"damaged", [&] { WriteFile(side, "li100000ei0el3:urle"); }},
        {"another URL", [&] { WriteFile(side, ResumeRecordText(Url("/other.bin"), Out("small.bin.tmp"))); }},
        {"a file outside -d",
         [&] {
             // A record for the right URL, with the full 100000 bytes and all 13 pieces marked
             // (100000 / 8192 rounds up to 13), but naming a temporary file in another folder.
             WriteFile(side, ResumeRecordText(Url("/small.bin"), elsewhere.File("victim.tmp"), 100000, FullBitfield(13)));
         }},
        {"a link", [&] { ASSERT_EQ(symlink(elsewhere.File("linked").c_str(), side.c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's output and .bad file, so each case's warning and result stand
        // on their own.
        std::remove(Out("small.bin").c_str());
        std::remove((side + ".bad").c_str());
        c.plant();
        // No -q here, so the warning and the absence of "Resuming from" can be checked in the
        // output.
        CliResult result = RunCli({"-x", "2", "-d", m_out.Path(), Url("/small.bin")});
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("set aside as " + side + ".bad"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("Resuming from"), std::string::npos) << result.output;
        EXPECT_EQ(Sha256OfFile(Out("small.bin")), Sha256OfFile(m_www.File("small.bin")));
        // The side file is gone after the run: it was moved to .bad, and a successful run leaves
        // none.
        EXPECT_FALSE(FileExists(side));
    }
    // After every case has run, the planted temporary file keeps its content, no "victim" file
    // appeared beside it, and the link's target is unchanged.
    EXPECT_EQ(ReadFile(elsewhere.File("victim.tmp")), "planted");
    EXPECT_FALSE(FileExists(elsewhere.File("victim")));
    EXPECT_EQ(ReadFile(elsewhere.File("linked")), "precious");
}

// The file changed size on the server since the side file was written: the
// run says so and downloads the new file from the beginning.
TEST_F(CliTest, FileThatChangedSizeSinceTheSideFileStartsAfresh) {
    // 24 MiB is 25165824 bytes, the number the wait below looks for at the start of the record.
    WriteRandomFile(m_www.File("grow.bin"), 24 * 1024 * 1024, 15);
    std::string side = Out("grow.bin.cfg");
    // At 2M a second the 24 MiB download would take about 12 s, leaving time to interrupt it once
    // the size is recorded.
    Process first({PELLAGO_CLI_PATH, "-q", "-x", "4", "--limit-rate", "2M", "-d", m_out.Path(), Url("/grow.bin")});
    // Until the record knows the size (it starts "li<size>e").
    EXPECT_TRUE(WaitFor([&] { return ReadFile(side).rfind("li25165824e", 0) == 0; }));
    // The test expects 128 + SIGINT, with the record left on disk.
    first.Kill(SIGINT);
    EXPECT_EQ(first.Wait(), 128 + SIGINT);

    // Smaller than where most ranges resume: those get a 416 naming the new size.
    WriteRandomFile(m_www.File("grow.bin"), 1024 * 1024 + 5, 16);
    // The server file is now 1 MiB + 5 bytes, so the recorded 24 MiB no longer fits it. The run
    // must warn, start over and match the new content.
    CliResult second = RunCli({"-x", "4", "-d", m_out.Path(), Url("/grow.bin")});
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_NE(second.output.find("no longer the size recorded"), std::string::npos) << second.output;
    EXPECT_EQ(Sha256OfFile(Out("grow.bin")), Sha256OfFile(m_www.File("grow.bin")));
}

// An 80 KiB cookie makes the resume record longer than 64 KiB: it is saved
// whole, and the next run resumes from it.
TEST_F(CliTest, ResumeRecordLongerThan64KiBResumes) {
    // "session=" plus 81920 'c' bytes. nginx accepts headers this long only because SetUp raised
    // large_client_header_buffers to 256k.
    std::string cookie = "session=" + std::string(80 * 1024, 'c');
    std::string side = Out("big.bin.cfg");
    Process first({PELLAGO_CLI_PATH, "-q", "-x", "4", "--limit-rate", "2M", "--cookie", cookie, "-d", m_out.Path(),
                   Url("/big.bin")});
    // Waits until the side file is over 80 KiB, which means the cookie is in it, before
    // interrupting.
    EXPECT_TRUE(WaitFor([&] { return FileExists(side) && FileSize(side) > 80 * 1024; }));
    first.Kill(SIGINT);
    EXPECT_EQ(first.Wait(), 128 + SIGINT);
    EXPECT_GT(FileSize(side), 80 * 1024);

    // The same cookie is sent again, and the run must resume from the long record.
    CliResult second = RunCli({"-x", "4", "--cookie", cookie, "-d", m_out.Path(), Url("/big.bin")});
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_NE(second.output.find("Resuming from"), std::string::npos) << second.output;
    EXPECT_EQ(Sha256OfFile(Out("big.bin")), Sha256OfFile(m_www.File("big.bin")));
}

// kill -9 at random moments, three times, then a final run: the file is whole.
TEST_F(CliTest, SurvivesKillNineThreeTimes) {
    // Seeded from random_device, so the kill moments differ from run to run.
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 3; ++round) {
        Process run({PELLAGO_CLI_PATH, "-q", "-x", "6", "--limit-rate", "6M", "-d", m_out.Path(), Url("/big.bin")});
        // `random() % 1200` is 0..1199, so each run lives 300 to 1499 ms before SIGKILL.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 1200));
        run.Kill(SIGKILL);
        // The exit status is ignored; the process only has to be reaped before the next round.
        run.Wait();
    }
    // The last run has to finish from whatever state the three kills left and give the exact file.
    CliResult last = RunCli({"-x", "6", "-d", m_out.Path(), Url("/big.bin")});
    EXPECT_EQ(last.status, 0) << last.output;
    EXPECT_EQ(Sha256OfFile(Out("big.bin")), Sha256OfFile(m_www.File("big.bin")));
}

TEST_F(CliTest, ConnectionsCutEveryFewMegabytes) {
    // The relay forwards to nginx's port; the client reaches nginx only through it. The test
    // expects at least one cut and a whole file anyway.
    FaultRelay relay(m_pServer->Port(), 3 * 1024 * 1024 + 777);
    std::string url = "http://127.0.0.1:" + std::to_string(relay.Port()) + "/big.bin";
    // `--retry-wait 1` makes reconnects after each cut quick.
    CliResult result = RunCli({"-q", "-x", "4", "--retry-wait", "1", "-d", m_out.Path(), url});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_GT(relay.Cuts(), 0);
    EXPECT_EQ(Sha256OfFile(Out("big.bin")), Sha256OfFile(m_www.File("big.bin")));
}

// A file-size limit stands for a full disk: a clear error, the temporary
// file kept, and the download completes once there is room again.
TEST_F(CliTest, FullDiskFailsClearlyAndResumesLater) {
    // Without prlimit the disk-full case cannot be staged, so the test is skipped.
    if (!HaveProgram("prlimit")) GTEST_SKIP() << "prlimit is missing";
    std::string output;
    // 4194304 bytes (4 MiB) caps the size of any file the run writes, so writing the 24 MiB file
    // fails past that point. One connection keeps the writes in order.
    int status = RunCommand({"prlimit", "--fsize=4194304", PELLAGO_CLI_PATH, "-q", "-x", "1", "-d", m_out.Path(), "-o",
                             "limited.bin", Url("/big.bin")},
                            &output);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("ERR: 27 File too large"), std::string::npos) << output;
    // After the failure, the temporary file and the side file must both remain for a later run.
    EXPECT_TRUE(FileExists(Out("limited.bin.tmp")));
    EXPECT_TRUE(FileExists(Out("limited.bin.cfg")));

    // Without the limit, the same name and URL must resume and complete.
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
    // The folder name holds a UTF-8 é, expected unchanged on the Name line.
    std::string root = dir.File("Caf\xc3\xa9 album");
    RunCommand({"mkdir", "-p", root + "/disc 2"});
    WriteRandomFile(root + "/01.flac", 100000, 1);
    WriteFile(root + "/disc 2/02.flac", "two");
    // The file name holds an escape byte. The listing is expected to show it as '?', so no control
    // bytes reach the terminal.
    WriteFile(root + "/cover \x1b[31mred.jpg", "");
    std::string torrent = dir.File("album.torrent");
    std::string output;
    // `-l 15` gives pieces of 2^15 = 32768 bytes, as the Piece size line expects.
    ASSERT_EQ(RunCommand({"mktorrent", "-l", "15", "-a", "http://127.0.0.1:6969/announce", "-w",
                          "http://127.0.0.1/files/", "-o", torrent, root},
                         &output),
              0)
        << output;
    CliResult result = RunCli({"--show-files", torrent});
    EXPECT_EQ(result.status, 0) << result.output;
    // The total 100003 is 100000 + 0 + 3. Files are expected numbered in path order, with sizes
    // right-aligned.
    for (const char* line : {"Name: Caf\xc3\xa9 album\n", "Total size: 100003\n", "Piece size: 32768\n",
                             "Trackers: 1\n  http://127.0.0.1:6969/announce\n", "Web seeds: 1\n  http://127.0.0.1/files/\n",
                             "Files: 3\n", "     1         100000  01.flac\n", "     2              0  cover ?[31mred.jpg\n",
                             "     3              3  disc 2/02.flac\n"})
        EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
    EXPECT_NE(result.output.find("Info hash: "), std::string::npos);

    WriteFile(dir.File("junk.torrent"), "not a torrent");
    // A file that is not a torrent gives exit status 1 and the invalid-torrent error.
    result = RunCli({"--show-files", dir.File("junk.torrent")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("ERR: 10008006 BITTORRENT_INVALID_TORRENT_FILE"), std::string::npos) << result.output;
}

}  // namespace
