// URL tasks through the flat interface against a real nginx.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/engine_settings.h"
#include "quarvel.h"
#include "support/nginx_server.h"
#include "support/resume_record_text.h"
#include "support/temp_dir.h"

using namespace pellago::test;
using namespace std::chrono_literals;

namespace {

std::u16string U(const std::string& text) { return std::u16string(text.begin(), text.end()); }

int32_t RunToEnd(QuarvelTask task, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int32_t state = TaskGetState(task);
    while (std::chrono::steady_clock::now() < end && state != QUARVEL_TASK_COMPLETED && state != QUARVEL_TASK_ERROR) {
        std::this_thread::sleep_for(20ms);
        state = TaskGetState(task);
    }
    return state;
}

// With the smallest write cache the connection keeps pausing on a full
// cache; it must go on once the disk has taken the data, also when the
// server has already sent everything and no new data will wake it.
TEST(UrlTask, ConnectionPausedOnAFullCacheResumes) {
    TempDir www, out;
    WriteRandomFile(www.File("file.bin"), 48 * 1024 * 1024, 5);
    NginxServer server(www.Path());
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    ASSERT_EQ(EngineInitialize(), 0);
    SettingsSetWriteCacheSize(1);
    for (int round = 0; round < 3; ++round) {
        std::u16string url = U(server.Url("/file.bin"));
        QuarvelDataSource source = DataSourceCreate(url.data(), static_cast<int32_t>(url.size()));
        QuarvelTask task = TaskCreate(source);
        DataSourceDelete(source);
        std::u16string dir = U(out.Path()), name = U("copy" + std::to_string(round) + ".bin");
        TaskSetSaveDirectory(task, dir.data(), static_cast<int32_t>(dir.size()));
        TaskSetFileName(task, name.data(), static_cast<int32_t>(name.size()));
        TaskStart(task);
        EXPECT_EQ(RunToEnd(task, 30s), QUARVEL_TASK_COMPLETED) << "round " << round;
        TaskDelete(task);
        EXPECT_EQ(Sha256OfFile(out.File("copy" + std::to_string(round) + ".bin")),
                  Sha256OfFile(www.File("file.bin")));
    }
    EngineShutdown();
    quarvel::EngineSettings::Instance().ResetForTest();
}

// The folder is checked again at the start: a record accepted for one
// folder does not take a task whose folder changed since to the file it
// names. Here that file claims to be complete; the task downloads afresh
// into its own folder and leaves the other one alone.
TEST(UrlTask, ResumeRecordNamingAnotherFolderStartsAfresh) {
    TempDir www, planted, out;
    WriteRandomFile(www.File("a.bin"), 100000, 9);
    WriteFile(planted.File("a.bin.tmp"), "planted");
    NginxServer server(www.Path());
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    ASSERT_EQ(EngineInitialize(), 0);
    std::u16string url = U(server.Url("/a.bin"));
    QuarvelDataSource source = DataSourceCreate(url.data(), static_cast<int32_t>(url.size()));
    QuarvelTask task = TaskCreate(source);
    DataSourceDelete(source);
    std::u16string plantedDir = U(planted.Path()), outDir = U(out.Path()), name = U("a.bin");
    std::string record = ResumeRecordText(server.Url("/a.bin"), planted.File("a.bin.tmp"), 100000, FullBitfield(13));
    TaskSetFileName(task, name.data(), static_cast<int32_t>(name.size()));
    TaskSetSaveDirectory(task, plantedDir.data(), static_cast<int32_t>(plantedDir.size()));
    EXPECT_EQ(TaskSetResumeData(task, record.data(), static_cast<int32_t>(record.size())), 0);
    TaskSetSaveDirectory(task, outDir.data(), static_cast<int32_t>(outDir.size()));
    TaskStart(task);
    EXPECT_EQ(RunToEnd(task, 30s), QUARVEL_TASK_COMPLETED);
    TaskDelete(task);
    EngineShutdown();
    EXPECT_EQ(Sha256OfFile(out.File("a.bin")), Sha256OfFile(www.File("a.bin")));
    EXPECT_EQ(ReadFile(planted.File("a.bin.tmp")), "planted");
    EXPECT_FALSE(FileExists(planted.File("a.bin")));
}

}  // namespace
