// A disk that hangs in fdatasync while a task stops: the last write-out and
// sync of a stop run on the task's disk thread, so the flat interface (a
// getter, and a settings call, which runs on the engine thread) still
// answers. The hang is made by a preloaded shim and released by the test,
// so nothing here depends on timing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/libtorrent_peer.h"
#include "support/nginx_server.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

using namespace pellago::test;

namespace {

bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 2400 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return condition();
}

bool Has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

TEST(SlowDisk, FlatCallsAnswerWhileTheLastSyncOfAStopIsHeld) {
    TempDir www, out, gate, logs;
    WriteRandomFile(www.File("slow.bin"), 24 * 1024 * 1024, 31);
    NginxServer server(www.Path(), "limit_rate 4m;");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    ASSERT_EQ(mkfifo(gate.File("release").c_str(), 0600), 0);

    // AddressSanitizer wants to be first among the preloaded libraries; the
    // shim is not instrumented and does not mind.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    std::string log = logs.File("driver.log");
    Process driver({"env", "LD_PRELOAD=" PELLAGO_SYNC_GATE_LIB, "PELLAGO_SYNC_GATE=" + gate.Path(),
                    "ASAN_OPTIONS=" + asanOptions, SLOW_DISK_DRIVER, server.Url("/slow.bin"), out.Path()},
                   log);

    EXPECT_TRUE(WaitFor([&] { return Has(ReadFile(log), "settings answered") || !driver.Running(); }));
    std::string held = ReadFile(log);
    EXPECT_TRUE(Has(held, "settings answered")) << held;
    EXPECT_TRUE(Has(held, "state while syncing 2")) << held;  // stopping counts as downloading

    // Let the sync go on: nothing is held any more, and the waiting one is
    // let through (its open of the FIFO returns once this end is open).
    std::remove(gate.File("hold").c_str());
    if (FileExists(gate.File("entered"))) {
        int fd = open(gate.File("release").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(driver.Wait(), 0) << ReadFile(log);
    std::string text = ReadFile(log);
    EXPECT_TRUE(Has(text, "busy after wait 0")) << text;
    EXPECT_TRUE(Has(text, "state after wait 5")) << text;
    // Every piece whose bytes all arrived before the stop is in the record.
    long long received = 0, synced = 0, piece = 0;
    size_t at = text.find("received ");
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(sscanf(text.c_str() + at, "received %lld synced %lld piece %lld", &received, &synced, &piece), 3);
    EXPECT_GT(synced, 0);
    EXPECT_LE(synced, received);
    EXPECT_LT(received - synced, piece);
    EXPECT_TRUE(Has(text, "resume answer 0")) << text;
    EXPECT_TRUE(Has(text, "resumed state 3")) << text;
    EXPECT_EQ(Sha256OfFile(out.File("slow.bin")), Sha256OfFile(www.File("slow.bin")));
}

// The driver, with the shim preloaded. AddressSanitizer wants to be first
// among the preloaded libraries; the shim is not instrumented and does not mind.
Process StartDriver(const TempDir& gate, const std::vector<std::string>& args, const std::string& log) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    std::vector<std::string> argv{"env", "LD_PRELOAD=" PELLAGO_SYNC_GATE_LIB, "PELLAGO_SYNC_GATE=" + gate.Path(),
                                  "ASAN_OPTIONS=" + asanOptions, SLOW_DISK_DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process(argv, log);
}

// Waits, for minutes, for a line of the driver's, or for its end.
bool WaitForLine(Process& driver, const std::string& log, const std::string& line) {
    for (int i = 0; i < 4800 && !Has(ReadFile(log), line) && driver.Running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Has(ReadFile(log), line);
}

// Lets every held sync go, for a driver stuck behind one (it could not do
// it itself): nothing is held or failed any more, and a waiting sync is
// let through (the FIFO opens only while one waits).
void LetGo(Process& driver, const TempDir& gate) {
    std::remove(gate.File("hold").c_str());
    std::remove(gate.File("fail").c_str());
    for (int i = 0; i < 200 && driver.Running(); ++i) {
        int fd = open(gate.File("release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A source that cannot resume: its first answer is cut once the driver
// holds syncs, and a range is answered with the whole file, so the
// download starts over and the file written so far is closed. A settings
// call and another task go on while that close's sync is held.
TEST(SlowDisk, FlatCallsAndOtherTasksAnswerWhileARestartedDownloadClosesItsOldFile) {
    TempDir www, out, gate, logs;
    constexpr int64_t kSize = 4 * 1024 * 1024;
    WriteRandomFile(www.File("body"), kSize, 41);
    const std::string body = ReadFile(www.File("body"));
    ASSERT_EQ(mkfifo(gate.File("release").c_str(), 0600), 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
    ScriptedServer server([&](ScriptedServer::Connection& conn) {
        if (conn.Index() == 0) {
            if (!conn.Send(head + body.substr(0, kSize / 2))) return;
            for (int i = 0; i < 4800 && !FileExists(gate.File("hold")) && !conn.Stopping(); ++i) conn.SleepMs(50);
            return;
        }
        std::ofstream(gate.File("ranged")).flush();
        conn.SendWhileRunning(head + body);
    });

    std::string log = logs.File("driver.log");
    Process driver = StartDriver(gate, {server.Url("/slow.bin"), out.Path(), "restart"}, log);
    bool answered = WaitForLine(driver, log, "settings answered");
    std::string held = ReadFile(log);
    EXPECT_TRUE(Has(held, "restart seen")) << held;
    EXPECT_TRUE(Has(held, "sync held")) << held;
    EXPECT_TRUE(answered) << held;
    if (!answered) LetGo(driver, gate);
    EXPECT_EQ(driver.Wait(), 0) << ReadFile(log);
    std::string text = ReadFile(log);
    EXPECT_TRUE(Has(text, "other task state 4")) << text;
    EXPECT_TRUE(Has(text, "state at the end 3")) << text;
    EXPECT_TRUE(Has(text, "shut down")) << text;
    EXPECT_EQ(Sha256OfFile(out.File("slow.bin")), Sha256OfFile(www.File("body")));
}

// The engine shut down while a stopped download's last sync is held: the
// task is destroyed with its file still closing, that close goes on
// without it (every byte that arrived ends up in the file), and the
// shutdown waits for it instead of leaving it to a dead thread.
TEST(SlowDisk, ShutdownWhileAStoppedDownloadsFileClosesFinishesTheClose) {
    TempDir www, out, gate, logs;
    WriteRandomFile(www.File("slow.bin"), 24 * 1024 * 1024, 47);
    NginxServer server(www.Path(), "limit_rate 4m;");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    ASSERT_EQ(mkfifo(gate.File("release").c_str(), 0600), 0);

    std::string log = logs.File("driver.log");
    Process driver = StartDriver(gate, {server.Url("/slow.bin"), out.Path(), "shutdown"}, log);
    bool taken = WaitForLine(driver, log, "task taken");
    if (!taken) LetGo(driver, gate);
    EXPECT_EQ(driver.Wait(), 0) << ReadFile(log);
    std::string text = ReadFile(log);
    EXPECT_TRUE(taken) << text;
    // The sync is let go only after "task taken": a shutdown that waits
    // for the close cannot have ended before it.
    EXPECT_TRUE(Has(text, "shut down")) << text;
    EXPECT_GT(text.find("shut down\n"), text.find("task taken\n")) << text;
    long long received = 0;
    size_t at = text.find("received ");
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(sscanf(text.c_str() + at, "received %lld", &received), 1);
    std::string got = ReadFile(out.File("slow.bin.tmp"));  // unfinished, under its working name
    ASSERT_GE(static_cast<long long>(got.size()), received);
    EXPECT_EQ(got.substr(0, received), ReadFile(www.File("slow.bin")).substr(0, received));
}

// A torrent whose batch sync fails: the task fails, and its files' last
// sync, as its disk worker lets them go, is held. The task is failed at
// once, and a settings call and another task go on meanwhile.
TEST(SlowDisk, FlatCallsAndOtherTasksAnswerWhileAFailedTorrentsFilesClose) {
    if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
    TempDir www, out, gate, logs;
    WriteRandomFile(www.File("seeded.bin"), 4 * 1024 * 1024, 43);
    std::string torrent = logs.File("seeded.torrent");
    ASSERT_EQ(MakeTorrentWithLibtorrent(www.File("seeded.bin"), torrent, 65536).size(), 40u);
    NginxServer server(www.Path());
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    ASSERT_EQ(mkfifo(gate.File("release").c_str(), 0600), 0);

    std::string log = logs.File("driver.log");
    Process driver = StartDriver(gate, {server.Url("/seeded.bin"), out.Path(), "torrent-fail", torrent}, log);
    bool answered = WaitForLine(driver, log, "settings answered");
    std::string held = ReadFile(log);
    EXPECT_TRUE(Has(held, "web seed 0")) << held;
    EXPECT_TRUE(Has(held, "sync held")) << held;
    EXPECT_TRUE(Has(held, "torrent failed")) << held;
    EXPECT_TRUE(answered) << held;
    if (!answered) LetGo(driver, gate);
    EXPECT_EQ(driver.Wait(), 0) << ReadFile(log);
    std::string text = ReadFile(log);
    EXPECT_TRUE(Has(text, "other task state 4")) << text;
    EXPECT_TRUE(Has(text, "busy after wait 0")) << text;
    EXPECT_TRUE(Has(text, "torrent error " + std::to_string(EIO))) << text;  // the disk's own error
    EXPECT_TRUE(Has(text, "shut down")) << text;
}

}  // namespace
