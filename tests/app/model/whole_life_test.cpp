// A URL task's whole life with the real engine and a real nginx: added,
// downloading, the application shut down in the middle, a new task list
// loaded from the task file, the task resumed (not restarted) and completed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "model/file_util.h"
#include "model/text_convert.h"
#include "model/tasks_manager.h"
#include "model_test_support.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace pellago {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;
using testing::UrlParameter;

CTask* TickUntil(TasksManager& manager, CTask* task, const std::function<bool()>& done,
                 std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !done()) {
        std::this_thread::sleep_for(250ms);
        manager.TickAll();
    }
    return task;
}

TEST(WholeLife, DownloadSurvivesAnApplicationRestart) {
    pellago::test::TempDir www;
    const int64_t size = 40 * 1024 * 1024;
    pellago::test::WriteRandomFile(www.File("file.bin"), size, 21);
    // Slow enough per connection to be stopped in the middle.
    pellago::test::NginxServer server(www.Path(), "limit_rate 1m;");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";

    TempFolder temp;
    AppFolders folders(temp.Path() / "bin" / "pellago", temp.Path() / "config", temp.Path() / "dl");
    folders.CreateFolders();
    const std::u16string url = Utf8ToUtf16(server.Url("/file.bin"));

    int64_t downloadedAtStop = 0;
    {
        TasksManager manager(folders);
        manager.Initialize();
        UrlTaskCreateParameter parameter = UrlParameter(url);
        parameter.m_strSaveFolder = PathToUtf16(temp.Path() / "dl");
        parameter.m_nConnections = 4;
        CUrlTask* task = manager.AddUrlTask(parameter);
        ASSERT_TRUE(task->Start(0));
        TickUntil(manager, task, [&] { return task->GetDownloadedBytes() > size / 4; }, 30s);
        ASSERT_GT(task->GetDownloadedBytes(), size / 4);
        ASSERT_LT(task->GetDownloadedBytes(), size);
        manager.StopAll();
        downloadedAtStop = task->GetDownloadedBytes();
        manager.Save();
        manager.Shutdown();
    }

    TasksManager manager(folders);
    manager.Initialize();
    ASSERT_EQ(manager.GetAllTasks().size(), 1u);
    CTask* task = manager.GetAllTasks().front();
    ASSERT_TRUE(task->Start(0));
    // The resume record brings the pieces back at once; a fresh start would
    // show nothing at first and about 4 MiB a second later.
    TickUntil(manager, task, [&] { return task->GetDownloadedBytes() > 0; }, 5s);
    EXPECT_GE(task->GetDownloadedBytes(), downloadedAtStop / 2);
    TickUntil(manager, task, [&] { return task->IsCompleted(); }, 120s);
    ASSERT_TRUE(task->IsCompleted()) << "state " << task->GetState() << " error " << task->GetErrorCode();
    EXPECT_EQ(pellago::test::Sha256OfFile((temp.Path() / "dl" / "file.bin").string()),
              pellago::test::Sha256OfFile(www.File("file.bin")));
    manager.StopAll();
    manager.Save();
    manager.Shutdown();
}

}  // namespace
}  // namespace pellago
