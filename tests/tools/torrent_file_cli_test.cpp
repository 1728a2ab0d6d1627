// pellago-cli and .torrent files it is handed: the --show-files flag,
// torrents that could never be downloaded, and the memory a torrent of a
// great many files takes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli_runner.h"
#include "support/temp_dir.h"

extern char** environ;

using namespace pellago::test;

namespace {

std::string S(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

const std::string kGood = "d" + S("info") + "d" + S("length") + "i100e" + S("name") + S("good.bin") +
                          S("piece length") + "i32768e" + S("pieces") + S(std::string(20, 'p')) + "ee";

TEST(TorrentFileCli, ShowFilesIsAFlagBesideTheOtherOptions) {
    TempDir dir;
    std::string torrent = dir.File("good.torrent");
    WriteFile(torrent, kGood);
    const std::vector<std::vector<std::string>> forms = {
        {"--show-files", torrent},
        {"--show-files", "-d", dir.File("out"), torrent},
        {"-d", dir.File("out"), "--show-files", torrent},
        {torrent, "--show-files"},
        {"-q", "--show-files", "--", torrent},
        {"--show-files=" + torrent},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(testing::PrintToString(form));
        CliResult result = RunCli(form);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("Name: good.bin\n"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("     1            100  good.bin\n"), std::string::npos) << result.output;
    }
    // Shown, not downloaded: nothing lands in the folder.
    EXPECT_FALSE(FileExists(dir.File("out/good.bin")));

    CliResult missing = RunCli({"--show-files", "-d", dir.File("out"), dir.File("missing.torrent")});
    EXPECT_EQ(missing.status, 1) << missing.output;
    EXPECT_NE(missing.output.find("pellago-cli: " + dir.File("missing.torrent") + ": No such file or directory"),
              std::string::npos)
        << missing.output;
    for (const std::vector<std::string>& usage :
         {std::vector<std::string>{"--show-files"}, {"--show-files", torrent, torrent}, {"-d", dir.Path(), "--show-files"}}) {
        CliResult result = RunCli(usage);
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_NE(result.output.find("--show-files takes one .torrent file or magnet link"), std::string::npos)
            << result.output;
    }
}

// Loaded, each passed --show-files; run, each brought pellago-cli down.
TEST(TorrentFileCli, ATorrentThatCannotBeDownloadedIsRefusedAtOnce) {
    auto single = [](const std::string& length, const std::string& pieceLength, size_t digests) {
        return "d" + S("info") + "d" + S("length") + "i" + length + "e" + S("name") + S("x.bin") + S("piece length") +
               "i" + pieceLength + "e" + S("pieces") + S(std::string(digests * 20, 'p')) + "ee";
    };
    struct Case {
        const char* what;
        std::string torrent;
    };
    const Case cases[] = {
        {"piece length 0", single("100", "0", 1)},
        {"negative piece length", single("100", "-1", 1)},
        {"a digest short", single("100000", "32768", 3)},
        {"a digest too many", single("100", "32768", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string torrent = dir.File("x.torrent");
        WriteFile(torrent, c.torrent);
        CliResult shown = RunCli({"--show-files", torrent});
        EXPECT_EQ(shown.status, 1) << shown.output;
        EXPECT_EQ(ErrorCodeIn(shown.output), 10008006) << shown.output;  // BITTORRENT_INVALID_TORRENT_FILE
        EXPECT_NE(shown.output.find(torrent + " is not a usable .torrent file"), std::string::npos) << shown.output;
        CliResult run = RunCli({"-q", "-d", dir.File("out"), torrent});
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_EQ(ErrorCodeIn(run.output), 10008006) << run.output;
    }
}

// Runs pellago-cli with its output written to `output`; its peak resident
// set in KiB, or -1 when it failed. The sanitizer's quarantine is off in
// it: that holds up to 256 MiB of blocks already freed, whatever the
// program keeps.
// Starts pellago-cli with `actions` applied (0 when it could not start),
// the sanitizer's quarantine off in it.
pid_t SpawnCli(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions) {
    std::vector<std::string> all = {PELLAGO_CLI_PATH, "--enable-dht=false"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const char* sanitizer = getenv("ASAN_OPTIONS");
    std::vector<std::string> variables = {"ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") +
                                          ":quarantine_size_mb=0"};
    for (char** at = environ; *at != nullptr; ++at)
        if (std::string_view(*at).substr(0, 13) != "ASAN_OPTIONS=") variables.emplace_back(*at);
    std::vector<char*> env;
    for (std::string& variable : variables) env.push_back(variable.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), env.data()) == 0 ? pid : 0;
}

long PeakKibOfCli(const std::vector<std::string>& args, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = SpawnCli(args, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid == 0) return -1;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

// A torrent of `count` one-byte files in 1000 folders, some 40 bytes a file
// (a million files make 40 MB), as torrents of photo or log archives are.
std::string ManyFiles(size_t count) {
    std::string files = "l";
    for (size_t i = 0; i < count; ++i) {
        char entry[96];
        int n = std::snprintf(entry, sizeof entry, "d6:lengthi1e4:pathl7:dir%04zu16:file_%07zu.binee", i % 1000, i);
        files.append(entry, static_cast<size_t>(n));
    }
    files += "e";
    size_t pieces = (count + 16383) / 16384;
    return "d" + S("info") + "d" + S("files") + files + S("name") + S("many") + S("piece length") + "i16384e" +
           S("pieces") + S(std::string(pieces * 20, 'p')) + "ee";
}

// Writes ManyFiles(count) from a child process. A spawned program's peak
// as rusage reports it starts from the spawning process's own peak, so
// this process must never hold the torrent it builds.
void WriteManyFilesTorrent(const std::string& path, size_t count) {
    pid_t pid = fork();
    if (pid == 0) {
        WriteFile(path, ManyFiles(count));
        _exit(0);
    }
    int status = 0;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ThreadSanitizer keeps shadow memory several times the program's own, so
// a bound on the resident set holds only in the other builds.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "peak resident set is not measured under ThreadSanitizer"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

TEST(TorrentFileCli, AMillionFilesAreShownInBoundedMemory) {
    SKIP_UNDER_THREAD_SANITIZER();
    // Measured under the sanitizer build, a million files (a 49 MB file):
    // 1,146 MiB when the whole file was kept as a parsed tree and the list
    // as a vector of paths beside a set of them; 165 MiB with the list as
    // 16 bytes and the path's characters a file (46 MiB of that for no file
    // at all, 47 MiB the file read in).
    constexpr size_t kFiles = 1000000;
    constexpr long kBoundKib = 64 * 1024 + kFiles * 250 / 1024;
    TempDir dir;
    std::string torrent = dir.File("many.torrent");
    WriteManyFilesTorrent(torrent, kFiles);
    long peak = PeakKibOfCli({"--show-files", torrent}, dir.File("shown.txt"));
    ASSERT_GT(peak, 0) << "pellago-cli --show-files failed";
    EXPECT_LT(peak, kBoundKib) << "peak " << peak << " KiB";
    std::string shown = ReadFile(dir.File("shown.txt"));
    EXPECT_NE(shown.find("Files: 1000000\n"), std::string::npos);
    char last[96];
    std::snprintf(last, sizeof last, "%6d %14d  dir0999/file_0999999.bin\n", 1000000, 1);
    EXPECT_TRUE(shown.ends_with(last)) << shown.substr(shown.size() - std::min<size_t>(shown.size(), 200));
}

// The peak resident set of a running process in KiB, -1 when unknown. Not
// the rusage of a spawned child: that starts from the spawning process's
// own peak, as large as a test that built a million-file torrent.
long VmHwmKib(pid_t pid) {
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// Runs a torrent with pellago-cli until it has checked its files and is on
// the network (its first progress line with a peer count: none come while
// it checks), then interrupts it. Its peak resident set in KiB up to then,
// or -1 when it never got there; `output` gets what it wrote to stderr.
long PeakKibOfRunningCli(const std::vector<std::string>& args, std::string& output) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = SpawnCli(args, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    bool running = false;
    long peak = -1;
    char buffer[4096];
    ssize_t n = 0;
    while (pid != 0 && (n = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
        if (!running && output.find("  peers ") != std::string::npos) {
            running = true;
            peak = VmHwmKib(pid);
            kill(pid, SIGINT);
        }
    }
    close(pipeFds[0]);
    if (pid == 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return peak;
}

TEST(TorrentFileCli, ATorrentOfManyFilesRunsInBoundedMemory) {
    SKIP_UNDER_THREAD_SANITIZER();
    // Measured under the sanitizer build, 300,000 files, on the network:
    // 150 to 155 MiB (381 to 400 bytes a file) with a path string and 72
    // bytes a file in the storage, a string per piece digest and the
    // stamps copied for every record; 129 MiB (310 bytes a file) with the
    // storage's paths in one text and 40 bytes a file. 41 MiB for a
    // torrent of a thousand files then; 55 MiB since the command line links
    // the application's task list for its headless remote-control service
    // (a fixed cost: 13.7 MiB more at a thousand files and at 300,000 alike).
    constexpr size_t kFiles = 300000;
    constexpr long kBoundKib = 54 * 1024 + kFiles * 340 / 1024;
    TempDir dir;
    std::string torrent = dir.File("many.torrent");
    WriteManyFilesTorrent(torrent, kFiles);
    std::string output;
    long peak = PeakKibOfRunningCli({"-d", dir.File("out"), torrent}, output);
    ASSERT_GT(peak, 0) << output;
    EXPECT_LT(peak, kBoundKib) << "peak " << peak << " KiB";
    EXPECT_NE(output.find("Stopped; run the same command again to resume."), std::string::npos) << output;
}

}  // namespace
