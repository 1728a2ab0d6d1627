// The task list: start-up and shutdown order, the road of a saved task
// through a restart, categories, and pruning of the second list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "model/bittorrent_task.h"
#include "model/file_util.h"
#include "model/tasks_manager.h"
#include "model/text_convert.h"
#include "model_test_support.h"
#include "support/libtorrent_peer.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace pellago {
namespace {

using testing::FakeEngine;
using testing::TempFolder;
using testing::UrlParameter;
using testing::Utf16Le;

// Fixture giving each test a fresh temporary tree and one fake engine; every TasksManager a test
// builds shares that engine, so its call log and its Last() engine task carry across a simulated
// restart within one test.
class TasksManagerTest : public ::testing::Test {
protected:
    // m_temp is declared before m_folders and so is built first, which makes its Path() usable
    // here; the folders exist before any test body builds a manager on them.
    TasksManagerTest()
        : m_folders(m_temp.Path() / "bin" / "pellago", m_temp.Path() / "config", m_temp.Path() / "dl") {
        m_folders.CreateFolders();
    }

    TempFolder m_temp;
    AppFolders m_folders;
    FakeEngine m_engine;
};

// Records the later subsystems' calls in the engine's call log.
struct RecordingServices : ApplicationServices {
    // Holds a reference to the engine's call log rather than a log of its own, so service calls
    // and engine calls land in one sequence and their relative order can be compared.
    explicit RecordingServices(std::vector<std::string>& log) : m_log(log) {}
    void AuthorizeInFirewall() override { m_log.push_back("Firewall"); }
    void StartStreamingServer() override { m_log.push_back("StreamingServer"); }
    void StartReportThread() override { m_log.push_back("StartReports"); }
    void StopReportThread() override { m_log.push_back("StopReports"); }
    // A reference: the log's owner must outlive these services.
    std::vector<std::string>& m_log;
};

// The expected log fixes the start order (firewall, engine, streaming server, rendezvous, reports,
// swarm manager) and the teardown order, which ends with reports stopped after the engine is shut
// down.
TEST_F(TasksManagerTest, StartsAndStopsTheEngineAndServicesInOrder) {
    RecordingServices services(m_engine.m_vecCalls);
    {
        TasksManager manager(m_folders, m_engine, &services);
        manager.Initialize();
        manager.AddUrlTask(UrlParameter(u"http://h/a"))->Start(0);
        manager.StopAll();
        manager.Save();
        // Marker that splits the calls caused by StopAll and Save from those caused by Shutdown in
        // the expected log.
        m_engine.m_vecCalls.push_back("--");
        manager.Shutdown();
        // Shutdown also empties the list, after deleting each engine task ("TaskDelete" in the
        // log).
        EXPECT_TRUE(manager.GetAllTasks().empty());
        // The writer has stopped after the final save: the file is complete.
        std::string text = ReadWholeFile(m_folders.TaskFile()).value_or("");
        EXPECT_NE(text.find(Utf16Le(u"http://h/a")), std::string::npos);
    }
    EXPECT_EQ(m_engine.m_vecCalls,
              (std::vector<std::string>{"Firewall", "EngineInitialize", "StreamingServer", "RendezvousSetServer(12000)",
                                        "StartReports", "SwarmManagerStart", "TaskStop", "TaskWaitIdle(1)", "--",
                                        "EngineStopAllTasks",
                                        "TaskDelete", "NatConnectorShutdown", "SwarmManagerStop", "EngineShutdown",
                                        "StopReports"}));
}

// The list asks every task to stop, then waits once for all of them, and
// each task keeps the record its engine task had after writing out.
TEST_F(TasksManagerTest, StopAllStopsEveryTaskThenWaitsOnce) {
    // The fake engine stops slowly and reports AFTER-STOP once stopped; each task ending with
    // AFTER-STOP rather than the BEFORE-STOP set while running shows its record is read after the
    // wait.
    m_engine.m_bSlowStops = true;
    m_engine.m_strResumeAfterStop = "AFTER-STOP";
    TasksManager manager(m_folders, m_engine);
    manager.Initialize();
    std::vector<CUrlTask*> tasks;
    for (const char16_t* url : {u"http://h/a", u"http://h/b", u"http://h/c"}) {
        tasks.push_back(manager.AddUrlTask(UrlParameter(url)));
        tasks.back()->Start(0);
        // Last() is the engine task that this loop pass's Start just created.
        m_engine.Last().m_strResume = "BEFORE-STOP";
    }
    manager.TickAll();
    // Clearing keeps only StopAll's own calls: three stop requests, then a single wait that covers
    // all three tasks.
    m_engine.m_vecCalls.clear();
    manager.StopAll();
    EXPECT_EQ(m_engine.m_vecCalls,
              (std::vector<std::string>{"TaskStop", "TaskStop", "TaskStop", "TaskWaitIdle(3)"}));
    for (CUrlTask* task : tasks) {
        EXPECT_EQ(task->GetState(), kTaskStopped);
        EXPECT_EQ(task->m_downloadInfo.m_strResumeData, "AFTER-STOP");
    }
    manager.Shutdown();
}

// Both managers share m_engine, so after the restart Last() is the engine task made by the
// reloaded task's Start.
TEST_F(TasksManagerTest, SavedTaskResumesWithItsRecordAfterARestart) {
    {
        TasksManager manager(m_folders, m_engine);
        manager.Initialize();
        CUrlTask* task = manager.AddUrlTask(UrlParameter(u"http://h/big.iso"));
        task->Start(0);
        m_engine.Last().m_strResume = "RECORD-1";
        // 1 << 20 is 1 MiB; the reloaded task must report exactly this downloaded count.
        m_engine.Last().m_nDownloaded = 1 << 20;
        // Ticking before the stop lets the list take the record and the byte count from the engine
        // task.
        manager.TickAll();
        manager.StopAll();
        manager.Save();
        manager.Shutdown();
    }
    TasksManager manager(m_folders, m_engine);
    manager.Initialize();
    ASSERT_EQ(manager.GetAllTasks().size(), 1u);
    auto* task = static_cast<CUrlTask*>(manager.GetAllTasks().front());
    // The reloaded task reports the same state value that the real-engine test expects right after
    // StopAll, and it is not running until Start.
    EXPECT_EQ(task->GetState(), 5);
    EXPECT_EQ(task->GetDownloadedBytes(), 1 << 20);
    EXPECT_FALSE(task->IsRunning());
    ASSERT_TRUE(task->Start(0));
    // The saved record is handed to the new engine task on Start, so the download continues from
    // it.
    EXPECT_EQ(m_engine.Last().m_strResumeGiven, "RECORD-1");
    EXPECT_TRUE(task->IsRunning());
}

// No Initialize call: categories, counts and ordering are checked on the list alone.
TEST_F(TasksManagerTest, CategoriesAndCompletionFollowTheEngine) {
    TasksManager manager(m_folders, m_engine);
    CUrlTask* running = manager.AddUrlTask(UrlParameter(u"http://h/1"));
    CUrlTask* done = manager.AddUrlTask(UrlParameter(u"http://h/2"));
    CUrlTask* idle = manager.AddUrlTask(UrlParameter(u"http://h/3"));
    running->Start(0);
    done->Start(0);
    // Last() is done's engine task because it was started last; only it gets state value 3, and
    // after the tick the list files it as completed while idle, never started, stays stopped.
    m_engine.Last().m_nState = 3;

    manager.TickAll();
    EXPECT_EQ(manager.GetRunningTasks(), std::list<CTask*>{running});
    EXPECT_EQ(manager.GetCompletedTasks(), std::list<CTask*>{done});
    EXPECT_EQ(manager.GetStoppedTasks(), std::list<CTask*>{idle});
    EXPECT_EQ(manager.CountRunning(), 1);
    // CountActive matches CountRunning: the completed task counts in neither.
    EXPECT_EQ(manager.CountActive(), 1);
    EXPECT_EQ(manager.CollectRunningUrls(), std::set<std::u16string>{u"http://h/1"});
    EXPECT_EQ(manager.CollectAllUrls().size(), 3u);
    // Each completion is handed out once; a second call returns nothing until another task
    // completes.
    EXPECT_EQ(manager.TakeNewlyCompleted(), std::list<CTask*>{done});
    EXPECT_TRUE(manager.TakeNewlyCompleted().empty());

    // MoveToEnd keeps the others in their relative order: [running, done, idle] becomes [done,
    // idle, running].
    manager.MoveToEnd(running);
    EXPECT_EQ(manager.GetAllTasks(), (std::list<CTask*>{done, idle, running}));
    manager.RemoveTask(done);
    EXPECT_EQ(manager.GetAllTasks(), (std::list<CTask*>{idle, running}));
    EXPECT_EQ(m_engine.m_setDeleted.size(), 1u);  // the removed task released its engine task
}

TEST_F(TasksManagerTest, PruningDropsSeedCandidatesWhoseFilesAreGone) {
    const auto dl = m_temp.Path() / "dl";
    // Kept gets its download folder and its torrent file, while gone.torrent is never written, so
    // only Gone's files are missing.
    std::filesystem::create_directories(dl / "Kept");
    ASSERT_TRUE(WriteWholeFile(dl / "kept.torrent", "d4:infodee", FileAccess::kShared));
    auto seed = [&](const char* name, const char* torrent, const char* resume) {
        BTTaskCreateParameter p;
        p.m_strSaveFolder = PathToUtf16(dl);
        p.m_strName = ToU16(name);
        p.m_strSource = PathToUtf16(dl / torrent);
        return std::pair{p, std::string(resume)};
    };
    // Build a file whose second list holds the tasks: the same archive with
    // the first list empty, as the stored-format rules lay it out.
    std::string text;
    {
        TasksManager source(m_folders, m_engine);
        // Each BitTorrent task gets a non-empty resume record; the URL task added next is a
        // candidate that is not a seed.
        for (auto [p, resume] : {seed("Kept", "kept.torrent", "R"), seed("Gone", "gone.torrent", "R")})
            source.AddBittorrentTask(p, nullptr)->m_downloadInfo.m_strResumeData = resume;
        source.AddUrlTask(UrlParameter(u"http://h/u"));
        text = source.SerializeToString();
    }
    // The file is rebuilt as prefix + "0 0 " + body + "\n" from prefix + body + " 0 0\n": the
    // trailing empty list is dropped and an empty list is put in front, so the three tasks move to
    // the second list.
    const std::string prefix = "22 serialization::archive 17 0 1 0 0 ";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    ASSERT_EQ(text.substr(text.size() - 5), " 0 0\n");
    ASSERT_TRUE(WriteWholeFile(m_folders.TaskFile(),
                               prefix + "0 0 " + text.substr(prefix.size(), text.size() - prefix.size() - 5) + "\n",
                               FileAccess::kShared));

    TasksManager manager(m_folders, m_engine);
    manager.Initialize();
    // After loading, the main list is empty and all three tasks sit among the seed candidates.
    ASSERT_TRUE(manager.GetAllTasks().empty());
    ASSERT_EQ(manager.GetSeedCandidates().size(), 3u);
    // Pruning drops the candidate whose files are gone and keeps both Kept and the URL task.
    manager.PruneSeedCandidates();
    std::list<CTask*> left = manager.GetSeedCandidates();
    ASSERT_EQ(left.size(), 2u);  // the URL task is not a seed and is left alone
    EXPECT_EQ(static_cast<CBittorrentTask*>(left.front())->m_createParameter.m_strName, u"Kept");
    // The one left after Kept is the URL task, still at the back.
    EXPECT_EQ(left.back()->m_nType, 0);
    // Flushing first makes the read below see the writer's last output.
    manager.FileWriter().Flush();  // the pruned list was saved
    std::string saved = ReadWholeFile(m_folders.TaskFile()).value_or("");
    // Names are stored as UTF-16LE, so they are searched for as those bytes.
    EXPECT_EQ(saved.find(Utf16Le(u"Gone")), std::string::npos);
    EXPECT_NE(saved.find(Utf16Le(u"Kept")), std::string::npos);
}

// A loopback listener that accepts and never answers: a task pointed at it
// keeps downloading.
class SilentServer {
public:
    // The zeroed address asks for port 0, so the kernel picks a free port, which getsockname reads
    // back; with no accept call, the kernel completes connections into the backlog of 8 and
    // nothing is ever sent back.
    SilentServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(m_fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_fd, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_nPort = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(m_fd); }
    std::u16string Url(std::u16string_view path) const {
        return u"http://127.0.0.1:" + DecimalU16(m_nPort) + std::u16string(path);
    }

private:
    int m_fd = -1;
    uint16_t m_nPort = 0;
};

// Ticks the list until `done` holds, for at most a generous time.
bool TickUntil(TasksManager& manager, const std::function<bool()>& done) {
    // At most 600 rounds of 50 ms, about 30 seconds plus tick time; done() is checked again on
    // return, so the caller sees the final result.
    for (int i = 0; i < 600 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        manager.TickAll();
    }
    return done();
}

// With the real engine through the flat interface. The URL points at a
// loopback listener that never answers, so the task keeps downloading.
TEST_F(TasksManagerTest, RealEngineRunsStopsAndRestartsAUrlTask) {
    // Declared before the managers so the listener outlives every task pointed at it.
    SilentServer server;
    const std::u16string url = server.Url(u"/file.bin");

    {
        // No engine argument: the manager runs on the default, real engine.
        TasksManager manager(m_folders);
        manager.Initialize();
        UrlTaskCreateParameter p = UrlParameter(url);
        p.m_strSaveFolder = PathToUtf16(m_temp.Path() / "dl");
        CUrlTask* task = manager.AddUrlTask(p);
        ASSERT_TRUE(task->Start(0));
        EXPECT_TRUE(task->IsRunning());
        manager.TickAll();
        manager.StopAll();
        EXPECT_EQ(task->GetState(), 5);
        // The single stop moves exactly one engine task to the retired set.
        EXPECT_EQ(task->m_setRetiredEngineTasks.size(), 1u);
        manager.Save();
        manager.Shutdown();
    }
    {
        TasksManager manager(m_folders);
        manager.Initialize();
        ASSERT_EQ(manager.GetAllTasks().size(), 1u);
        CTask* task = manager.GetAllTasks().front();
        EXPECT_EQ(task->GetState(), 5);
        ASSERT_TRUE(task->Start(0));
        EXPECT_TRUE(task->IsRunning());
        task->Stop(true);
        EXPECT_FALSE(task->IsRunning());
        manager.Shutdown();
    }
}

// A resume record holding 100 KiB of POST data is longer than the 64 KiB
// buffer the application starts with: it is read whole and saved whole, so
// after a restart the engine gets it back whole (a cut one is unreadable).
TEST_F(TasksManagerTest, RealEngineResumeRecordLongerThan64KiBSurvivesARestart) {
    SilentServer server;
    // 102400 bytes, more than the 65536-byte buffer; "TAIL" marks the last four bytes, so a cut
    // copy would lose it.
    std::string post(100 * 1024, 'p');
    post.replace(post.size() - 4, 4, "TAIL");
    std::string record;
    {
        TasksManager manager(m_folders);
        manager.Initialize();
        UrlTaskCreateParameter p = UrlParameter(server.Url(u"/form"));
        p.m_strSaveFolder = PathToUtf16(m_temp.Path() / "dl");
        p.m_nMethod = 1;
        p.m_strPostData = post;
        CUrlTask* task = manager.AddUrlTask(p);
        ASSERT_TRUE(task->Start(0));
        // Waits until the list has taken a non-empty record from the engine.
        ASSERT_TRUE(TickUntil(manager, [&] { return !task->m_downloadInfo.m_strResumeData.empty(); }));
        EXPECT_GT(task->m_downloadInfo.m_strResumeData.size(), post.size());
        // The whole POST data, tail included, sits inside the record, which is therefore longer
        // than the data.
        EXPECT_NE(task->m_downloadInfo.m_strResumeData.find(post), std::string::npos);
        manager.StopAll();
        record = task->m_downloadInfo.m_strResumeData;
        manager.Save();
        manager.Shutdown();
    }
    TasksManager manager(m_folders);
    manager.Initialize();
    ASSERT_EQ(manager.GetAllTasks().size(), 1u);
    auto* task = static_cast<CUrlTask*>(manager.GetAllTasks().front());
    // The reloaded record is byte for byte the one saved before the restart.
    EXPECT_EQ(task->m_downloadInfo.m_strResumeData, record);
    ASSERT_TRUE(task->Start(0));
    // The engine's own record again exceeds the POST size, so the whole record reached the engine
    // on Start.
    EXPECT_TRUE(TickUntil(manager, [&] { return DefaultEngine().TaskGetResumeData(task->m_hEngineTask).size() > post.size(); }));
    EXPECT_TRUE(task->IsRunning());
    manager.Shutdown();
}


// A torrent added to the list downloads for real (from a web seed), is
// saved with its record, and after a restart is complete at once and
// seeds, with its web seed gone.
TEST_F(TasksManagerTest, RealEngineDownloadsATorrentThatSeedsAfterARestart) {
    if (!pellago::test::HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is missing";
    pellago::test::TempDir content;
    // 3 MiB + 5 bytes in pieces of 65536 gives 48 full pieces and a 49th of 5 bytes, so the last
    // piece is partial.
    pellago::test::WriteRandomFile(content.File("movie.bin"), 3 * 1024 * 1024 + 5, 7);
    const std::string torrent = (m_temp.Path() / "movie.torrent").string();
    BTTaskCreateParameter p;
    p.m_strSource = PathToUtf16(torrent);
    p.m_strSaveFolder = PathToUtf16(m_temp.Path() / "dl");
    p.m_strName = u"movie.bin";
    p.m_setSelectedFiles = {0};
    // The one file, index 0, is selected, and its listed size matches the file written above.
    p.m_deqFileSizes = {3 * 1024 * 1024 + 5};
    {
        // The web seed is the only source; the server's scope ends before the restart, so it is
        // gone by then.
        pellago::test::NginxServer server(content.Path());
        if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
        ASSERT_FALSE(pellago::test::MakeTorrentWithLibtorrent(content.File("movie.bin"), torrent, 65536,
                                                              {"--web-seed", server.Url("/movie.bin")})
                         .empty());
        TasksManager manager(m_folders);
        manager.Initialize();
        CBittorrentTask* task = manager.AddBittorrentTask(p, nullptr);
        task->Start(0);
        ASSERT_TRUE(TickUntil(manager, [&] { return task->IsCompleted(); }));
        // The completed torrent reports state value 6, the value awaited again after the restart.
        EXPECT_EQ(task->GetState(), 6);
        EXPECT_EQ(task->GetName(), u"movie.bin");
        EXPECT_EQ(pellago::test::Sha256OfFile((m_temp.Path() / "dl" / "movie.bin").string()),
                  pellago::test::Sha256OfFile(content.File("movie.bin")));
        manager.StopAll();
        EXPECT_FALSE(task->m_downloadInfo.m_strResumeData.empty());
        manager.Save();
        manager.Shutdown();
    }
    TasksManager manager(m_folders);
    manager.Initialize();
    ASSERT_EQ(manager.GetAllTasks().size(), 1u);
    CTask* task = manager.GetAllTasks().front();
    task->Start(0);
    // With the web seed gone, reaching state 6 and running comes from the saved record and the
    // file already on disk.
    EXPECT_TRUE(TickUntil(manager, [&] { return task->GetState() == 6; }));
    EXPECT_TRUE(task->IsRunning());
    manager.Shutdown();
}

}  // namespace
}  // namespace pellago
