// A disk that hangs in fdatasync while a task stops: the last write-out and
// sync of a stop run on the task's disk thread, so the flat interface (a
// getter, and a settings call, which runs on the engine thread) still
// answers. The hang is made by a preloaded shim and released by the test,
// so nothing here depends on timing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "support/daemon.h"
#include "support/nginx_server.h"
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

}  // namespace
