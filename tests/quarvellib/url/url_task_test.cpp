// URL tasks through the flat interface against a real nginx.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/engine_settings.h"
#include "quarvel.h"
#include "support/nginx_server.h"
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

}  // namespace
