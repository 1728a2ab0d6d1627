// pellago-cli --stream, end to end: media made by ffmpeg, a torrent of it
// seeded by python3-libtorrent held to a little above the media's bit
// rate (opentracker introduces them), and ffmpeg, ffprobe and curl reading
// the stream URL while the torrent downloads.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/opentracker.h"
#include "support/temp_dir.h"
#include "support/test_media.h"

using namespace pellago::test;
using namespace std::chrono_literals;

namespace {

// Piece length for both torrents made in SetUp: 64 KiB.
constexpr int64_t kPiece = 64 * 1024;
// Length of each clip. The seek point (kSeconds / 2 = 60) and the expected frame count (kSeconds *
// 25) follow from it.
constexpr int kSeconds = 120;

// Checks every 100 ms until true or until the timeout passes, then once more at the deadline.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// The first line of a log that looks like our stream URL.
std::string UrlIn(const std::string& log) {
    size_t at = log.find("http://127.0.0.1:");
    if (at == std::string::npos) return {};
    size_t end = log.find('\n', at);
    // Returns empty until the URL line ends in a newline, so a line still being written is never
    // used.
    return end == std::string::npos ? std::string() : log.substr(at, end - at);
}

class StreamCliTest : public ::testing::Test {
protected:
    // The media is made once for the whole suite and shared through the static pointer. s_bMedia
    // is false if ffmpeg is missing or either file cannot be made, and SetUp then skips every
    // test.
    static void SetUpTestSuite() {
        s_pMedia = new TempDir;
        std::filesystem::create_directories(s_pMedia->File("media"));
        s_bMedia = HaveProgram("ffmpeg") && MakeTestMedia(s_pMedia->File("media/pattern.mp4"), kSeconds) &&
                   MakeTestMedia(s_pMedia->File("media/pattern.mkv"), kSeconds);
    }
    static void TearDownTestSuite() { delete s_pMedia; }

    void SetUp() override {
        if (!s_bMedia) GTEST_SKIP() << "ffmpeg cannot make the test media";
        if (!HaveLibtorrent() || !HaveProgram("opentracker") || !HaveProgram("curl"))
            GTEST_SKIP() << "python3-libtorrent, opentracker or curl missing";
        // The first torrent is made only to get the info hash the tracker starts with. The real
        // torrent is then made with the tracker's URL; trackers sit outside the info dictionary,
        // so the hash stays the same.
        std::string probe = m_work.File("probe.torrent");
        std::string hash = MakeTorrentWithLibtorrent(s_pMedia->File("media"), probe, kPiece);
        m_pTracker = std::make_unique<OpenTracker>(std::vector<std::string>{hash});
        if (!m_pTracker->Ok()) GTEST_SKIP() << "opentracker did not start";
        m_strTorrent = m_work.File("media.torrent");
        MakeTorrentWithLibtorrent(s_pMedia->File("media"), m_strTorrent, kPiece, {"--tracker", m_pTracker->HttpUrl()});
        // A little above the bit rate of the two files together.
        int64_t bytes = FileSize(s_pMedia->File("media/pattern.mp4")) + FileSize(s_pMedia->File("media/pattern.mkv"));
        // The combined size over kSeconds, times 1.3. For example, 12000000 bytes / 120 = 100000,
        // giving 130000 bytes a second.
        m_nRate = bytes / kSeconds * 13 / 10;
        std::string seedDir = m_work.File("seed");
        std::filesystem::create_directories(seedDir);
        // The seeder gets its own copy, so the suite's originals stay untouched for comparison.
        std::filesystem::copy(s_pMedia->File("media"), seedDir + "/media", std::filesystem::copy_options::recursive);
        m_pSeeder = std::make_unique<LibtorrentPeer>(LibtorrentPeer::kSeed, m_strTorrent, seedDir,
                                                     std::vector<uint16_t>{}, m_nRate);
        ASSERT_TRUE(m_pSeeder->WaitReady()) << m_pSeeder->Log();
    }

    // The file's number as --show-files prints it.
    int FileNumber(const std::string& name) {
        CliResult shown = RunCli({"--show-files", m_strTorrent});
        size_t at = shown.output.find(name + "\n");
        // Returns 0 when the file is not listed; the tests then expect a number above 0.
        if (at == std::string::npos) return 0;
        // Steps back to the newline before the matched name; atoi then reads the line's leading
        // number, skipping its padding spaces.
        size_t line = shown.output.rfind('\n', at);
        return std::atoi(shown.output.c_str() + line + 1);
    }

    // Starts pellago-cli streaming file `number`; the URL it printed.
    std::string StartStream(int number, const std::vector<std::string>& extra = {}) {
        // DHT is off, so only the tracker introduces the seeder. Each run gets a free port.
        std::vector<std::string> argv = {PELLAGO_CLI_PATH, "--enable-dht=false", "-q", "-d", m_out.Path(), "--stream",
                                         std::to_string(number), "--stream-port", std::to_string(FreePort())};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(m_strTorrent);
        m_strLog = m_work.File("cli.log");
        m_cli = Process(argv, m_strLog);
        std::string url;
        // Waits up to 60 s for a URL to appear in the log; the result is empty if none did.
        WaitUntil([&] { return !(url = UrlIn(ReadFile(m_strLog))).empty(); }, 60000);
        return url;
    }
    std::string Curl(const std::string& url, const std::string& range, std::string* headers) {
        std::string headerFile = m_work.File("headers.txt");
        std::string bodyFile = m_work.File("body.bin");
        // Old header and body files are removed first, so a failed request returns empty strings,
        // not the previous results.
        std::filesystem::remove(headerFile);
        std::filesystem::remove(bodyFile);
        std::vector<std::string> argv = {"curl", "-s", "-D", headerFile, "-o", bodyFile, "--max-time", "300"};
        if (!range.empty()) argv.insert(argv.end(), {"-H", "Range: " + range});
        argv.push_back(url);
        // curl's exit status is ignored; the outcome is read from the two files.
        RunCommand(argv);
        *headers = FileExists(headerFile) ? ReadFile(headerFile) : std::string();
        return FileExists(bodyFile) ? ReadFile(bodyFile) : std::string();
    }
    // True only if the file exists and hashes the same as its source.
    bool Downloaded(const std::string& name) {
        std::string path = m_out.File("media/" + name);
        return FileExists(path) && Sha256OfFile(path) == Sha256OfFile(s_pMedia->File("media/" + name));
    }

    static TempDir* s_pMedia;
    static bool s_bMedia;
    TempDir m_work;
    TempDir m_out;
    std::unique_ptr<OpenTracker> m_pTracker;
    std::unique_ptr<LibtorrentPeer> m_pSeeder;
    std::string m_strTorrent;
    std::string m_strLog;
    // Seeder upload limit in bytes a second, worked out in SetUp.
    int64_t m_nRate = 0;
    Process m_cli;
};

TempDir* StreamCliTest::s_pMedia = nullptr;
bool StreamCliTest::s_bMedia = false;

TEST_F(StreamCliTest, FfmpegPlaysSeeksAndDecodesTheMp4WhileItDownloads) {
    std::string source = s_pMedia->File("media/pattern.mp4");
    int number = FileNumber("pattern.mp4");
    ASSERT_GT(number, 0);
    std::string url = StartStream(number);
    ASSERT_FALSE(url.empty()) << ReadFile(m_strLog);
    // The fi parameter in the URL counts from zero: the file --show-files numbers 1 is fi=0.
    EXPECT_NE(url.find(".mp4?fi=" + std::to_string(number - 1)), std::string::npos) << url;

    // The first frame (ffmpeg must fetch the index at the end of the file first).
    std::vector<std::string> first = DecodedFrames(url, {}, {"-frames:v", "1"});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first, DecodedFrames(source, {}, {"-frames:v", "1"}));

    // A seek to the middle, served by a Range request in a part not yet downloaded.
    std::vector<std::string> middle = DecodedFrames(url, {"-ss", std::to_string(kSeconds / 2)}, {"-frames:v", "5"});
    // The file is still incomplete after the seek, so the seek had to be served from a part not
    // yet downloaded.
    EXPECT_FALSE(Downloaded("pattern.mp4"));
    ASSERT_EQ(middle.size(), 5u);
    EXPECT_EQ(middle, DecodedFrames(source, {"-ss", std::to_string(kSeconds / 2)}, {"-frames:v", "5"}));

    // Odd ranges, from curl.
    int64_t size = FileSize(source);
    std::string bytes = ReadFile(source);
    // The Range header, the expected status, and the offset and length of the bytes expected back.
    struct Case {
        std::string m_strRange;
        std::string m_strStatus;
        int64_t m_nFirst;
        int64_t m_nLength;
    } cases[] = {
        {"bytes=0-0", "206", 0, 1},
        {"bytes=-1000", "206", size - 1000, 1000},
        {"bytes=" + std::to_string(size - 10) + "-" + std::to_string(size + 5000), "206", size - 10, 10},
        {"bytes=" + std::to_string(size) + "-", "416", 0, 0},
        {"bytes=1000-1999", "206", 1000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_strRange);
        std::string headers;
        std::string body = Curl(url, c.m_strRange, &headers);
        // "HTTP/1.1 206" is exactly 12 characters, so only the protocol and status are compared.
        EXPECT_EQ(headers.substr(0, 12), "HTTP/1.1 " + c.m_strStatus) << headers;
        EXPECT_EQ(body, bytes.substr(static_cast<size_t>(c.m_nFirst), static_cast<size_t>(c.m_nLength)));
    }
    // Without the token nothing is served.
    std::string headers;
    std::string wrong = url;
    // Changes the character five before the '?' (a '0' becomes '1', anything else becomes '0'), so
    // the URL no longer matches the printed one.
    wrong[wrong.find("?") - 5] = wrong[wrong.find("?") - 5] == '0' ? '1' : '0';
    // Neither a body nor any header may come back.
    EXPECT_EQ(Curl(wrong, "", &headers), "");
    EXPECT_EQ(headers, "");

    // Every frame decoded from the stream, read while it downloads, is the file's.
    std::vector<std::string> all = DecodedFrames(url);
    // The test expects 25 frames a second: 120 * 25 = 3000 frames.
    EXPECT_EQ(all.size(), static_cast<size_t>(kSeconds * 25));
    EXPECT_EQ(all, DecodedFrames(source));
    m_cli.Kill(SIGTERM);
    // The test expects the streaming run to exit with 128 + SIGTERM.
    EXPECT_EQ(m_cli.Wait(), 128 + SIGTERM);
}

TEST_F(StreamCliTest, TheMkvPlaysAndSeeksWhileItDownloads) {
    std::string source = s_pMedia->File("media/pattern.mkv");
    std::string url = StartStream(FileNumber("pattern.mkv"));
    ASSERT_FALSE(url.empty()) << ReadFile(m_strLog);
    std::vector<std::string> first = DecodedFrames(url, {}, {"-frames:v", "1"});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first, DecodedFrames(source, {}, {"-frames:v", "1"}));
    std::vector<std::string> middle = DecodedFrames(url, {"-ss", std::to_string(kSeconds / 2)}, {"-frames:v", "5"});
    EXPECT_FALSE(Downloaded("pattern.mkv"));
    ASSERT_EQ(middle.size(), 5u);
    EXPECT_EQ(middle, DecodedFrames(source, {"-ss", std::to_string(kSeconds / 2)}, {"-frames:v", "5"}));
    m_cli.Kill(SIGTERM);
    EXPECT_EQ(m_cli.Wait(), 128 + SIGTERM);
}

TEST_F(StreamCliTest, APlayerCommandGetsTheUrlAndEndsAStreamOnlyRun) {
    // ffprobe as the player; --stream-only ends the run when it ends.
    std::string url = StartStream(FileNumber("pattern.mkv"), {"--player", "ffprobe -v error -show_entries format=duration -of csv=p=0",
                                                             "--stream-only"});
    ASSERT_FALSE(url.empty()) << ReadFile(m_strLog);
    // Allows up to 300 s for ffprobe to finish and the stream-only run to end after it.
    EXPECT_TRUE(WaitUntil([&] { return !m_cli.Running(); }, 300000)) << ReadFile(m_strLog);
    EXPECT_EQ(m_cli.Wait(), 0) << ReadFile(m_strLog);
    std::string log = ReadFile(m_strLog);
    // ffprobe prints the duration as the seconds followed by a fraction, so "120." is searched
    // for.
    EXPECT_NE(log.find(std::to_string(kSeconds) + "."), std::string::npos) << log;  // ffprobe's duration
    // The run ended before the whole mkv arrived.
    EXPECT_FALSE(Downloaded("pattern.mkv"));

    // A player that cannot be run ends the run with an error, at once.
    url = StartStream(FileNumber("pattern.mkv"), {"--player", m_work.File("no-such-player") + " --flag"});
    EXPECT_TRUE(WaitUntil([&] { return !m_cli.Running(); }, 120000)) << ReadFile(m_strLog);
    // A player that cannot be started is expected to end the run with status 1 and a "cannot run"
    // message.
    EXPECT_EQ(m_cli.Wait(), 1) << ReadFile(m_strLog);
    EXPECT_NE(ReadFile(m_strLog).find("cannot run"), std::string::npos) << ReadFile(m_strLog);
}

}  // namespace
