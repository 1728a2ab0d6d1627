#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "core/engine_settings.h"
#include "core/error_codes.h"
#include "quarvel.h"
#include "support/resume_record_text.h"

using namespace quarvel;
using namespace std::chrono_literals;

// Under AddressSanitizer freed memory is held back before it is handed out
// again; here it is reused at once, as the system allocator does, so that a
// handle that were an object's address would be met again by a new task.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

std::u16string U(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

QuarvelDataSource MakeSource(const char* url) {
    std::u16string wide = U(url);
    return DataSourceCreate(wide.data(), static_cast<int32_t>(wide.size()));
}

// Holds the engine thread until Release, so messages stay queued.
class EngineBlocker {
public:
    EngineBlocker() {
        ScopedLock lock(Engine::Lock());
        m_pTarget = std::make_unique<ClosureTarget>(Engine::Get().EngineThread());
        m_pTarget->RunAsync([this] { m_release.Wait(); });
    }
    ~EngineBlocker() {
        Release();
        m_pTarget->RunSync([] {});
    }
    void Release() { m_release.Set(); }

private:
    Win32Event m_release{true};
    std::unique_ptr<ClosureTarget> m_pTarget;
};

// Returns once everything queued for the engine thread so far has run.
void DrainEngine() {
    ScopedLock lock(Engine::Lock());
    Engine::Get().RunOnEngine([] {});
}

size_t DeletionQueueSize() {
    ScopedLock lock(Engine::Lock());
    return Engine::Get().DeletionQueueSize();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 2000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        EngineSettings::Instance().ResetForTest();
        ASSERT_EQ(EngineInitialize(), 0);
    }
    void TearDown() override { EngineShutdown(); }
};

TEST(EngineLifecycle, TaskCreateBeforeInitializeReturnsNull) {
    QuarvelDataSource source = MakeSource("http://127.0.0.1/a.zip");
    EXPECT_EQ(TaskCreate(source), nullptr);
    DataSourceDelete(source);
    EngineShutdown();
}

TEST(EngineLifecycle, InitializeTwiceAndShutdownTwiceAreHarmless) {
    EXPECT_EQ(EngineInitialize(), 0);
    EXPECT_EQ(EngineInitialize(), 0);
    EngineShutdown();
    EngineShutdown();
    EXPECT_EQ(DhtGetNodeCount(), kErrorLibraryNotInit);
    EngineShutdown();
}

// Every getter answers its "invalid" value, and no call has an effect.
void ExpectUnknownTask(QuarvelTask task, QuarvelDataSource source) {
    char16_t wide[16] = {};
    char bytes[16] = {};
    EXPECT_EQ(TaskGetErrorCode(task), kErrorInvalidTask);
    EXPECT_EQ(TaskGetState(task), 1);
    EXPECT_EQ(TaskGetTotalSize(task), -1);
    EXPECT_EQ(TaskGetDownloadedSize(task), -1);
    EXPECT_EQ(TaskGetDownloadSpeed(task), 0);
    EXPECT_EQ(TaskGetBlockSize(task), 0);
    EXPECT_EQ(TaskGetBitfield(task, bytes, 16), 0);
    EXPECT_EQ(TaskGetResumeData(task, bytes, 16), 0);
    EXPECT_EQ(TaskGetFileName(task, wide, 16), 0);
    EXPECT_EQ(TaskGetTempFilePath(task, wide, 16), 0);
    EXPECT_EQ(TaskAddDataSource(task, source), -1);
    EXPECT_EQ(TaskStreamRead(task, 1, 0, 0, bytes, 16), -2);
    EXPECT_EQ(TaskGetFileDownloadedSize(task, 0), -1);
    EXPECT_EQ(TaskWaitIdle(&task, 1, 0), 0);
    EXPECT_EQ(TaskWaitStateChange(task, QUARVEL_TASK_DOWNLOADING, 0), QUARVEL_TASK_STARTING);
    EXPECT_EQ(TaskWaitStateChange(task, QUARVEL_TASK_STARTING, 0), QUARVEL_TASK_STARTING);
    TaskStart(task);  // no effect, no fault
    TaskStop(task);
    TaskDelete(task);
}

TEST_F(EngineTest, UnknownHandlesAnswerTheirInvalidValues) {
    QuarvelDataSource source = MakeSource("http://127.0.0.1/a.zip");
    QuarvelTask deleted = TaskCreate(source);
    ASSERT_NE(deleted, nullptr);
    TaskDelete(deleted);
    int bogus = 0;
    auto never = reinterpret_cast<QuarvelTask>(&bogus);
    for (QuarvelTask task : {deleted, never, static_cast<QuarvelTask>(nullptr)}) ExpectUnknownTask(task, source);
    // A data source that is not registered is ignored too.
    auto bogusSource = reinterpret_cast<QuarvelDataSource>(&bogus);
    DataSourceSetReferer(bogusSource, u"x", 1);
    DataSourceDelete(bogusSource);
    EXPECT_EQ(TaskCreate(bogusSource), nullptr);
    DataSourceDelete(source);
}

// Handles are never reused: after the reaper freed a task, new tasks (which
// may take its memory) and a rebuilt facade never answer to its handle.
TEST_F(EngineTest, DeletedHandlesStayUnknownWhileNewObjectsAreMade) {
    QuarvelDataSource source = MakeSource("http://127.0.0.1/a.zip");
    QuarvelDataSource oldSource = MakeSource("http://127.0.0.1/old.zip");
    DataSourceDelete(oldSource);
    QuarvelTask old = TaskCreate(source);
    TaskDelete(old);
    ASSERT_TRUE(WaitFor([] { return DeletionQueueSize() == 0; }));
    DrainEngine();  // the reaper's destruction has run: the old task's memory is free

    std::set<QuarvelTask> made;
    std::set<QuarvelDataSource> sources;
    for (int i = 0; i < 200; ++i) {
        made.insert(TaskCreate(source));
        sources.insert(MakeSource("http://127.0.0.1/b.zip"));
    }
    EXPECT_EQ(made.size(), 200u);
    EXPECT_EQ(made.count(old), 0u);
    EXPECT_EQ(sources.count(oldSource), 0u);
    ExpectUnknownTask(old, source);
    EXPECT_EQ(TaskCreate(oldSource), nullptr);

    // The same after the facade was shut down and built again.
    for (QuarvelTask task : made) TaskDelete(task);
    for (QuarvelDataSource s : sources) DataSourceDelete(s);
    DataSourceDelete(source);
    EngineShutdown();
    ASSERT_EQ(EngineInitialize(), 0);
    source = MakeSource("http://127.0.0.1/a.zip");
    for (int i = 0; i < 50; ++i) EXPECT_EQ(made.count(TaskCreate(source)), 0u);
    ExpectUnknownTask(old, source);
    ExpectUnknownTask(*made.begin(), source);
    DataSourceDelete(source);
}

// A resume record is taken only when it can continue this very task: same
// URL, progress that fits its size, a temporary file directly in the save
// folder. Anything else is refused with INVALID_CONFIG_FILE, so callers can
// say so and start afresh.
TEST_F(EngineTest, ResumeDataThatIsNotThisTasksIsRefused) {
    using pellago::test::FullBitfield;
    using pellago::test::ResumeRecordText;
    const std::string url = "http://127.0.0.1/a.bin";
    const std::string good = ResumeRecordText(url, "/srv/dl/a.bin.tmp", 100000, FullBitfield(13));
    const struct {
        const char* what;
        std::string record;
        int32_t answer;
    } cases[] = {
        {"nothing", "", 0},
        {"this task's", good, 0},
        {"no file yet", ResumeRecordText(url, ""), 0},
        {"size unknown", ResumeRecordText(url, "/srv/dl/(1)a.bin.tmp"), 0},
        {"not bencode", "garbage", kErrorInvalidConfigFile},
        {"cut short", good.substr(0, good.size() - 3), kErrorInvalidConfigFile},
        {"another URL", ResumeRecordText("http://127.0.0.1/b.bin", "/srv/dl/a.bin.tmp"), kErrorInvalidConfigFile},
        {"another folder", ResumeRecordText(url, "/etc/a.bin.tmp"), kErrorInvalidConfigFile},
        {"a subfolder", ResumeRecordText(url, "/srv/dl/sub/a.bin.tmp"), kErrorInvalidConfigFile},
        {"up and out", ResumeRecordText(url, "/srv/dl/../a.bin.tmp"), kErrorInvalidConfigFile},
        {"dot dot name", ResumeRecordText(url, "/srv/dl/...tmp"), kErrorInvalidConfigFile},
        {"not a temporary file", ResumeRecordText(url, "/srv/dl/a.bin"), kErrorInvalidConfigFile},
        {"bitfield of another size", ResumeRecordText(url, "/srv/dl/a.bin.tmp", 100000, FullBitfield(12)),
         kErrorInvalidConfigFile},
        {"huge size, no bitfield", ResumeRecordText(url, "/srv/dl/a.bin.tmp", int64_t{1} << 62),
         kErrorInvalidConfigFile},
        {"bitfield without a size", ResumeRecordText(url, "/srv/dl/a.bin.tmp", -1, FullBitfield(13)),
         kErrorInvalidConfigFile},
    };
    QuarvelDataSource source = MakeSource(url.c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QuarvelTask task = TaskCreate(source);
        TaskSetSaveDirectory(task, u"/srv/dl", 7);
        EXPECT_EQ(TaskSetResumeData(task, c.record.data(), static_cast<int32_t>(c.record.size())), c.answer);
        TaskDelete(task);
    }
    EXPECT_EQ(TaskSetResumeData(nullptr, good.data(), static_cast<int32_t>(good.size())), kErrorInvalidTask);
    DataSourceDelete(source);
}

TEST_F(EngineTest, TaskGoesThroughStartAndStop) {
    QuarvelDataSource source = MakeSource("http://127.0.0.1/a.zip");
    QuarvelTask task = TaskCreate(source);
    DataSourceDelete(source);  // the task keeps its own copy
    EXPECT_EQ(TaskGetState(task), QUARVEL_TASK_NEW);
    TaskStart(task);
    TaskStart(task);  // second start does nothing
    EXPECT_TRUE(WaitFor([&] { return TaskGetState(task) == QUARVEL_TASK_DOWNLOADING; }));
    EXPECT_EQ(TaskWaitIdle(&task, 1, 0), 1);  // running: busy
    EXPECT_EQ(TaskWaitStateChange(task, QUARVEL_TASK_DOWNLOADING, 0), QUARVEL_TASK_DOWNLOADING);
    TaskStop(task);
    // Stopping still shows as downloading; the wait ends at the stop.
    EXPECT_EQ(TaskWaitStateChange(task, QUARVEL_TASK_DOWNLOADING, 60000), QUARVEL_TASK_STOPPED);
    EXPECT_EQ(TaskWaitIdle(&task, 1, 60000), 0);
    EXPECT_EQ(TaskGetState(task), QUARVEL_TASK_STOPPED);
    TaskStart(task);  // a task starts at most once
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(TaskGetState(task), QUARVEL_TASK_STOPPED);
    TaskDelete(task);
}

TEST_F(EngineTest, StopWhileTheStartIsQueuedEndsStoppedWithoutBeginning) {
    QuarvelDataSource source = MakeSource("http://127.0.0.1/a.zip");
    QuarvelTask task = TaskCreate(source);
    DataSourceDelete(source);
    {
        EngineBlocker blocker;
        TaskStart(task);
        EXPECT_EQ(TaskGetState(task), QUARVEL_TASK_DOWNLOADING);  // 1001 is shown as 2
        TaskStop(task);
        EXPECT_EQ(TaskGetState(task), QUARVEL_TASK_STOPPED);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(TaskGetState(task), QUARVEL_TASK_STOPPED);
    EXPECT_EQ(TaskGetErrorCode(task), 0);
    TaskDelete(task);
}

TEST_F(EngineTest, StopOfANewTaskMovesItToStopped) {
    QuarvelDataSource source = MakeSource("http://127.0.0.1/a.zip");
    QuarvelTask task = TaskCreate(source);
    DataSourceDelete(source);
    TaskStop(task);
    EXPECT_TRUE(WaitFor([&] { return TaskGetState(task) == QUARVEL_TASK_STOPPED; }));
    TaskDelete(task);
}

TEST_F(EngineTest, ReaperDestroysADeletedTaskOnlyOnceIdle) {
    QuarvelDataSource source = MakeSource("http://127.0.0.1/a.zip");
    QuarvelTask task = TaskCreate(source);
    DataSourceDelete(source);
    TaskStart(task);
    DrainEngine();  // the start has been handled: the task runs
    {
        EngineBlocker blocker;
        TaskStop(task);    // queued behind the blocker: the task keeps running
        TaskDelete(task);  // returns at once
        EXPECT_EQ(DeletionQueueSize(), 1u);
        std::this_thread::sleep_for(350ms);  // several reaper passes
        EXPECT_EQ(DeletionQueueSize(), 1u);
    }
    EXPECT_TRUE(WaitFor([] { return DeletionQueueSize() == 0; }, 500ms));
}

TEST_F(EngineTest, AddingTheSameSourceTwiceKeepsOneSource) {
    QuarvelDataSource source = MakeSource("http://127.0.0.1/a.zip");
    QuarvelDataSource mirror = MakeSource("http://127.0.0.2/a.zip");
    QuarvelTask task = TaskCreate(source);
    EXPECT_EQ(TaskAddDataSource(task, source), 0);  // the primary, already there
    EXPECT_EQ(TaskAddDataSource(task, mirror), 1);
    EXPECT_EQ(TaskAddDataSource(task, mirror), 1);
    DataSourceDelete(source);
    DataSourceDelete(mirror);
    TaskStop(task);
    ASSERT_TRUE(WaitFor([&] { return TaskGetState(task) == QUARVEL_TASK_STOPPED; }));
    TaskDelete(task);
}

TEST_F(EngineTest, ShutdownWithTasksLeftBehindDestroysThem) {
    QuarvelDataSource source = MakeSource("http://127.0.0.1/a.zip");
    QuarvelTask running = TaskCreate(source);
    QuarvelTask deleted = TaskCreate(source);
    TaskStart(running);
    TaskStart(deleted);
    TaskDelete(deleted);  // still running: stays queued until shutdown
    // TearDown shuts down; LeakSanitizer in the sanitizer build checks nothing is left.
}

TEST_F(EngineTest, SettingsFollowTheirRules) {
    auto& settings = EngineSettings::Instance();
    SettingsSetRetryTimes(0);
    EXPECT_EQ(settings.RetryTimes(), 10);
    SettingsSetRetryTimes(3);
    EXPECT_EQ(settings.RetryTimes(), 3);
    SettingsSetRetryInterval(-1);
    EXPECT_EQ(settings.RetryInterval(), 5);
    SettingsSetWriteCacheSize(1048577);
    EXPECT_EQ(settings.WriteCacheSize(), 1048577);
    SettingsSetWriteCacheSize(1000);
    EXPECT_EQ(settings.WriteCacheSize(), 1048576);
    SettingsSetUserAgent(u"Test/1", 6);
    EXPECT_EQ(settings.UserAgent(), "Test/1");
    SettingsSetUserAgent(u"", 0);
    EXPECT_EQ(settings.UserAgent(), "Mozilla/4.0 (compatible; MSIE 7.0)");
    SettingsSetMaxDownloadRate(0);
    EXPECT_EQ(settings.MaxDownloadRate(), -1);
    SettingsSetMaxDownloadRate(102400);
    SettingsSetMaxDownloadRate(-5);  // ignored
    EXPECT_EQ(settings.MaxDownloadRate(), 102400);
    // The DHT: stopped until a port is given. Its only router here is a
    // loopback port nobody listens on, so nothing leaves the machine.
    EXPECT_EQ(DhtGetNodeCount(), -1);
    EXPECT_EQ(DhtGetPort(), 65535);
    const std::string routers = "127.0.0.1:1";
    DhtSetRouters(routers.data(), static_cast<int32_t>(routers.size()));
    ASSERT_EQ(DhtSetPort(0), 1);
    EXPECT_EQ(DhtIsRunning(), 1);
    EXPECT_EQ(DhtGetNodeCount(), 0);
    EXPECT_NE(DhtGetPort(), 65535);
    DhtStop();
    EXPECT_EQ(DhtIsRunning(), 0);
    EXPECT_EQ(DhtGetNodeCount(), -1);
    EXPECT_EQ(DhtGetPort(), 65535);
    // Stopping saved the table, which a restart is handed back.
    char state[4096];
    int32_t length = DhtGetState(state, sizeof state);
    ASSERT_GT(length, 0);
    EXPECT_EQ(state[0], 'd');
}

TEST_F(EngineTest, ManyThreadsCreatePollAndDeleteTasksConcurrently) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) {
                QuarvelDataSource source = MakeSource("http://127.0.0.1/a.zip");
                QuarvelTask task = TaskCreate(source);
                DataSourceDelete(source);
                TaskStart(task);
                TaskGetState(task);
                TaskGetDownloadedSize(task);
                if (i % 2 == 0) TaskStop(task);
                TaskDelete(task);
                TaskGetState(task);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Stopped ones are reaped; started-but-running ones wait for shutdown.
    EXPECT_TRUE(WaitFor([] { return DeletionQueueSize() <= 100; }));
}

}  // namespace
