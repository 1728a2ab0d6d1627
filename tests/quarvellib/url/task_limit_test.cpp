// A URL task's own download limit, beside the global one: every connection
// of the task (plain HTTP, so the body goes through the kernel's splice
// path) takes its bytes within both. Only lower bounds of the time are
// checked: a slower machine only takes longer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/engine_settings.h"
#include "net/network_settings.h"
#include "quarvel.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

using namespace pellago::test;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMiB = 1024 * 1024;

std::u16string U(const std::string& text) { return std::u16string(text.begin(), text.end()); }

QuarvelTask NewTask(const std::string& url, const std::string& dir, const std::string& name) {
    std::u16string wideUrl = U(url), wideDir = U(dir), wideName = U(name);
    QuarvelDataSource source = DataSourceCreate(wideUrl.data(), static_cast<int32_t>(wideUrl.size()));
    QuarvelTask task = TaskCreate(source);
    DataSourceDelete(source);
    TaskSetSaveDirectory(task, wideDir.data(), static_cast<int32_t>(wideDir.size()));
    TaskSetFileName(task, wideName.data(), static_cast<int32_t>(wideName.size()));
    TaskSetMaxConnections(task, 4);
    return task;
}

// Waits on the task's state changes until it completed or failed; a
// generous bound, however slow the machine.
int32_t WaitEnded(QuarvelTask task) {
    auto end = std::chrono::steady_clock::now() + 300s;
    int32_t state = TaskGetState(task);
    while (state != QUARVEL_TASK_COMPLETED && state != QUARVEL_TASK_ERROR && std::chrono::steady_clock::now() < end)
        state = TaskWaitStateChange(task, state, 1000);
    return state;
}

class TaskLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(EngineInitialize(), 0);
        WriteRandomFile(m_www.File("small.bin"), 4 * kMiB, 81);
        WriteRandomFile(m_www.File("large.bin"), 8 * kMiB, 82);
    }
    void TearDown() override {
        EngineShutdown();
        quarvel::EngineSettings::Instance().ResetForTest();
        quarvel::NetworkSettings::Instance().SetDownloadLimit(0);
    }

    TempDir m_www, m_out;
};

// 4 MiB held to 1 MiB/s by whichever of the two limits is the lower: the
// first second's allowance and three more refills at the least. The last
// case starts the task at 4 KiB/s (which would take over a quarter of an
// hour) and raises its limit while it runs.
TEST_F(TaskLimitTest, TheLowerOfTaskAndGlobalLimitHoldsTheDownload) {
    NginxServer server(m_www.Path());
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    struct Case {
        int64_t task;
        int32_t global;
        bool setWhileRunning;
    };
    const std::vector<Case> cases = {
        {kMiB, 0, false},           // the task's alone
        {kMiB, 8 * kMiB, false},    // the task's is the lower
        {8 * kMiB, kMiB, false},    // the global one is the lower
        {kMiB, 0, true},            // changed while it runs
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(n));
        SettingsSetMaxDownloadRate(c.global);
        std::string name = "small" + std::to_string(n++) + ".bin";
        QuarvelTask task = NewTask(server.Url("/small.bin"), m_out.Path(), name);
        EXPECT_EQ(TaskSetDownloadLimit(task, c.setWhileRunning ? 4096 : c.task), 0);
        auto start = std::chrono::steady_clock::now();
        TaskStart(task);
        if (c.setWhileRunning) {
            EXPECT_EQ(TaskSetDownloadLimit(task, c.task), 0);
        }
        EXPECT_EQ(TaskGetDownloadLimit(task), c.task);
        EXPECT_EQ(WaitEnded(task), QUARVEL_TASK_COMPLETED);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
        EXPECT_EQ(Sha256OfFile(m_out.File(name)), Sha256OfFile(m_www.File("small.bin")));
        TaskDelete(task);
    }
    SettingsSetMaxDownloadRate(0);
}

// Three tasks at once: one at 512 KiB/s (2 MiB of it), one at 2 MiB/s
// (8 MiB), one without a limit. Each limited one keeps to its own figure
// while the others run beside it.
TEST_F(TaskLimitTest, TasksRunningTogetherEachKeepTheirOwnLimit) {
    WriteRandomFile(m_www.File("half.bin"), 2 * kMiB, 83);
    NginxServer server(m_www.Path());
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    QuarvelTask slow = NewTask(server.Url("/half.bin"), m_out.Path(), "slow.bin");
    QuarvelTask fast = NewTask(server.Url("/large.bin"), m_out.Path(), "fast.bin");
    QuarvelTask free = NewTask(server.Url("/small.bin"), m_out.Path(), "free.bin");
    EXPECT_EQ(TaskSetDownloadLimit(slow, 512 * 1024), 0);
    EXPECT_EQ(TaskSetDownloadLimit(fast, 2 * kMiB), 0);
    // An upload limit leaves downloads alone.
    EXPECT_EQ(TaskSetUploadLimit(free, 1024), 0);
    EXPECT_EQ(TaskGetDownloadLimit(free), 0);
    EXPECT_EQ(TaskGetUploadLimit(free), 1024);
    auto start = std::chrono::steady_clock::now();
    for (QuarvelTask task : {slow, fast, free}) TaskStart(task);
    // Seen ended no sooner than it ended: each bound holds of the task itself.
    EXPECT_EQ(WaitEnded(slow), QUARVEL_TASK_COMPLETED);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_EQ(WaitEnded(fast), QUARVEL_TASK_COMPLETED);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_EQ(WaitEnded(free), QUARVEL_TASK_COMPLETED);
    EXPECT_EQ(Sha256OfFile(m_out.File("slow.bin")), Sha256OfFile(m_www.File("half.bin")));
    EXPECT_EQ(Sha256OfFile(m_out.File("fast.bin")), Sha256OfFile(m_www.File("large.bin")));
    EXPECT_EQ(Sha256OfFile(m_out.File("free.bin")), Sha256OfFile(m_www.File("small.bin")));
    for (QuarvelTask task : {slow, fast, free}) TaskDelete(task);

    // A handle that is gone answers as every call does.
    EXPECT_EQ(TaskSetDownloadLimit(slow, 1), QUARVEL_ERROR_INVALID_TASK);
    EXPECT_EQ(TaskSetUploadLimit(slow, 1), QUARVEL_ERROR_INVALID_TASK);
    EXPECT_EQ(TaskGetDownloadLimit(slow), -1);
    EXPECT_EQ(TaskGetUploadLimit(slow), -1);
}

}  // namespace
