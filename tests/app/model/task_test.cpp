// Task objects against a scripted engine: what reaches the engine on start,
// the state rules on stop and refresh, retired engine tasks, completion and
// the seeding limit, and which files a deletion may touch.
#include <gtest/gtest.h>

#include <limits>

#include "model/bittorrent_task.h"
#include "model/file_util.h"
#include "model/text_convert.h"
#include "model/url_task.h"
#include "model_test_support.h"

namespace pellago {
namespace {

using testing::FakeEngine;
using testing::TempFolder;
using testing::UrlParameter;

// The context wires tasks to the fake engine and to a clock that returns m_nNow, so tests move
// time by assigning to it.
class TaskTest : public ::testing::Test {
protected:
    TaskTest() {
        m_context.m_pEngine = &m_engine;
        m_context.m_fnNow = [this] { return m_nNow; };
    }
    // The context is attached before ownership is taken, so a task is never used without its
    // engine and clock.
    template <class T>
    std::unique_ptr<T> Make(T* task) {
        task->AttachContext(&m_context);
        return std::unique_ptr<T>(task);
    }
    std::unique_ptr<CUrlTask> Url(UrlTaskCreateParameter p = UrlParameter(u"http://h/f")) {
        return Make(new CUrlTask(p));
    }
    // The torrent has three files of 100, 200 and 300 bytes. The default selection {0, 2} totals
    // 400 bytes.
    std::unique_ptr<CBittorrentTask> Bt(std::set<int> selected = {0, 2}) {
        BTTaskCreateParameter p;
        p.m_strSource = u"/cfg/Torrent/a.torrent";
        p.m_strSaveFolder = u"/dl";
        p.m_strName = u"Album";
        p.m_deqExtraTrackers = {u"udp://t1/announce", u"http://t2/announce"};
        p.m_setSelectedFiles = std::move(selected);
        p.m_deqFileSizes = {100, 200, 300};
        return Make(new CBittorrentTask(p));
    }

    FakeEngine m_engine;
    TaskContext m_context;
    int64_t m_nNow = 1'700'000'000;
};

// Every field of the create parameters must reach the engine unchanged, and the saved resume
// record is passed as it stands.
TEST_F(TaskTest, UrlStartHandsEveryParameterAndTheResumeRecordToTheEngine) {
    UrlTaskCreateParameter p = UrlParameter(u"http://h/\u00e9");
    p.m_strFileName = u"name.bin";
    p.m_strSaveFolder = u"/dl";
    p.m_strReferer = u"http://r/";
    p.m_strUserName = u"u";
    p.m_strPassword = u"pw";
    p.m_nConnections = 7;
    p.m_strCookie = u"c=1";
    p.m_strPostData = "a=b";
    p.m_nMethod = 1;
    p.m_strChecksum = "md5=d41d8cd98f00b204e9800998ecf8427e";
    auto task = Url(p);
    task->m_downloadInfo.m_strResumeData = "RESUME";
    // A task marked complete before it starts is checked below to have lost that mark once it
    // starts.
    task->m_bCompleted = true;

    EXPECT_TRUE(task->Start(0));
    const FakeEngine::Task& engineTask = m_engine.Last();
    EXPECT_EQ(engineTask.m_source.m_strUrl, u"http://h/\u00e9");
    EXPECT_EQ(engineTask.m_source.m_strReferer, u"http://r/");
    EXPECT_EQ(engineTask.m_source.m_strUser, u"u");
    EXPECT_EQ(engineTask.m_source.m_strPassword, u"pw");
    EXPECT_EQ(engineTask.m_source.m_strCookie, u"c=1");
    EXPECT_EQ(engineTask.m_source.m_strPost, "a=b");
    EXPECT_EQ(engineTask.m_source.m_nMethod, 1);
    EXPECT_EQ(engineTask.m_strFileName, u"name.bin");
    EXPECT_EQ(engineTask.m_strDirectory, u"/dl");
    EXPECT_EQ(engineTask.m_nConnections, 7);
    EXPECT_EQ(engineTask.m_strResumeGiven, "RESUME");
    EXPECT_EQ(engineTask.m_strChecksum, "md5=d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(engineTask.m_nState, 2);
    EXPECT_TRUE(m_engine.m_mapSources.empty());  // the data source was handed back
    EXPECT_FALSE(task->m_bCompleted);
    EXPECT_TRUE(task->IsRunning());
}

// A record the engine refuses (damaged, or cut short by an older version)
// is dropped: the task starts afresh instead of failing on it every time.
TEST_F(TaskTest, UrlResumeRecordTheEngineRefusesIsDropped) {
    // The engine is told to reject the resume record as an invalid configuration. Start still
    // succeeds and clears the record, while a record the engine accepts is kept and passed on.
    auto task = Url();
    task->m_downloadInfo.m_strResumeData = "CUT";
    m_engine.m_nResumeAnswer = QUARVEL_ERROR_INVALID_CONFIG_FILE;
    EXPECT_TRUE(task->Start(0));
    EXPECT_EQ(task->m_downloadInfo.m_strResumeData, "");
    EXPECT_TRUE(task->IsRunning());
    m_engine.m_nResumeAnswer = 0;
    task->m_downloadInfo.m_strResumeData = "GOOD";
    EXPECT_TRUE(task->Start(0));
    EXPECT_EQ(task->m_downloadInfo.m_strResumeData, "GOOD");
    EXPECT_EQ(m_engine.Last().m_strResumeGiven, "GOOD");
}

// With the engine not started, Start fails, leaves no engine task, and leaves no data source
// behind.
TEST_F(TaskTest, UrlStartWithoutAStartedEngineFails) {
    m_engine.m_bStarted = false;
    auto task = Url();
    EXPECT_FALSE(task->Start(0));
    EXPECT_EQ(task->m_hEngineTask, nullptr);
    EXPECT_TRUE(m_engine.m_mapSources.empty());
}

// Until the engine names the file (a task waiting in the queue has no
// engine task), the row shows the name the user gave or the URL's last
// segment, never one with a separator.
TEST_F(TaskTest, UrlNameIsAGuessUntilTheEngineNamesTheFile) {
    // Query and fragment are dropped before the last path segment is taken, and percent escapes
    // stay as written. A URL with no usable last segment, a bare host, a query-only path, a magnet
    // link or "..", shows "unknown". A given file name always wins.
    const struct {
        std::u16string url, fileName, shown;
    } cases[] = {
        {u"http://h/dir/f%20.iso?x=/y#z", u"", u"f%20.iso"},
        {u"ftp://h/pub/a.tar", u"", u"a.tar"},
        {u"http://h/dir/f.iso", u"mine.bin", u"mine.bin"},
        {u"http://h/dir/", u"", u"unknown"},
        {u"http://h", u"", u"unknown"},
        {u"http://h?q=/a.iso", u"", u"unknown"},
        {u"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x/y", u"", u"unknown"},
        {u"http://h/a/..", u"", u"unknown"},
    };
    for (const auto& c : cases) {
        UrlTaskCreateParameter p = UrlParameter(c.url);
        p.m_strFileName = c.fileName;
        EXPECT_EQ(Url(p)->GetName(), c.shown);
    }
    auto task = Url();
    EXPECT_EQ(task->GetName(), u"f");
    task->Start(0);
    m_engine.Last().m_strFileName = u"f.iso";
    EXPECT_EQ(task->GetName(), u"f.iso");
    EXPECT_EQ(task->GetFullPath(), u"f.iso");  // no folder: no separator in front
}

// Each row is an engine state, followed by the state the URL task and the torrent task have after
// Stop(false). For example, engine state 4 leaves the URL task at 4 but the torrent at 5, and
// engine state 6 gives 5 and 3.
TEST_F(TaskTest, StopSetsTheStateByKindAndEngineState) {
    const struct {
        int engineState;
        int urlAfter;
        int btAfter;
    } cases[] = {{2, 5, 5}, {3, 3, 3}, {4, 4, 5}, {6, 5, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engineState);
        auto url = Url();
        auto bt = Bt();
        // Last() is the engine task created by the start just before it, so the first assignment
        // affects the URL task and the second the torrent.
        url->Start(0);
        m_engine.Last().m_nState = c.engineState;
        bt->Start(0);
        m_engine.Last().m_nState = c.engineState;
        // Only the URL task reads its state from the engine before being stopped.
        url->GetState();
        url->Stop(false);
        bt->Stop(false);
        EXPECT_EQ(url->GetState(), c.urlAfter);
        EXPECT_EQ(bt->GetState(), c.btAfter);
    }
}

// Without an engine task, Stop leaves the stored state alone whatever its argument, and no engine
// task is created.
TEST_F(TaskTest, StopWithoutEngineTaskChangesNothing) {
    auto url = Url();
    url->m_nState = 4;
    url->Stop(true);
    EXPECT_EQ(url->GetState(), 4);
    auto bt = Bt();
    bt->m_nState = 0;
    bt->Stop(false);
    EXPECT_EQ(bt->GetState(), 0);
    EXPECT_TRUE(m_engine.m_vecCreated.empty());
}

// Stop(false) keeps the old engine task in the retired set. Each timer deletes it only once the
// engine reports state 5, and Stop(true) deletes it immediately.
TEST_F(TaskTest, RetiredEngineTaskIsDeletedOnceItHasStopped) {
    auto task = Url();
    task->Start(0);
    QuarvelTask first = task->m_hEngineTask;
    task->Stop(false);
    m_engine.m_mapTasks[first].m_nState = 2;  // the engine is still winding down
    task->OnTimer();
    task->OnTimer();
    EXPECT_EQ(task->m_setRetiredEngineTasks.count(first), 1u);
    EXPECT_EQ(m_engine.m_setDeleted.count(first), 0u);
    m_engine.m_mapTasks[first].m_nState = 5;
    task->OnTimer();
    EXPECT_TRUE(task->m_setRetiredEngineTasks.empty());
    EXPECT_EQ(m_engine.m_setDeleted.count(first), 1u);

    task->Start(0);
    QuarvelTask second = task->m_hEngineTask;
    task->Stop(true);  // released at once
    EXPECT_EQ(m_engine.m_setDeleted.count(second), 1u);
}

// A file that changed size on the server: queries only read (the task
// shows as running, no new engine task), the tick restarts it from zero,
// three times; the fourth mismatch leaves it failed with the code.
TEST_F(TaskTest, FileSizeMismatchRestartsFromTheTickThreeTimesThenFails) {
    // The mismatch lambda rewrites the saved download info and makes the engine report state 4
    // with the mismatch code.
    auto task = Url();
    task->m_downloadInfo.m_strResumeData = "OLD";
    task->Start(0);
    auto mismatch = [&] {
        task->m_downloadInfo = {7, u"f.bin", u"/dl/f.bin.tmp", "OLD", 1000, 500};
        m_engine.Last().m_nState = 4;
        m_engine.Last().m_nError = 10001014;
    };
    for (size_t restart = 1; restart <= 3; ++restart) {
        SCOPED_TRACE(restart);
        QuarvelTask before = task->m_hEngineTask;
        mismatch();
        // Reading the state three times must neither show the error nor create an engine task;
        // only the timer acts on the mismatch.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(task->GetState(), 2);
            EXPECT_EQ(task->GetErrorCode(), 0);
            EXPECT_TRUE(task->IsRunning());
            EXPECT_EQ(task->GetErrorText(), u"");
        }
        EXPECT_EQ(task->m_hEngineTask, before);
        EXPECT_EQ(m_engine.m_vecCreated.size(), restart);

        // The timer deletes the failed engine task and starts a new one with no resume record and
        // the progress reset.
        task->OnTimer();
        EXPECT_NE(task->m_hEngineTask, before);
        EXPECT_EQ(m_engine.m_vecCreated.size(), restart + 1);
        EXPECT_EQ(m_engine.Last().m_strResumeGiven, "");  // from zero
        EXPECT_EQ(task->m_downloadInfo.m_strResumeData, "");
        EXPECT_EQ(task->m_downloadInfo.m_nTotalSize, -1);
        EXPECT_EQ(task->m_downloadInfo.m_nDownloaded, 0);
        EXPECT_EQ(m_engine.m_setDeleted.count(before), 1u);  // the failed one, in state 4
    }
    // The fourth mismatch finds the three restarts used up, so no fifth engine task is created and
    // the error is exposed.
    mismatch();
    task->OnTimer();
    EXPECT_EQ(m_engine.m_vecCreated.size(), 4u);
    EXPECT_EQ(task->GetState(), 4);
    EXPECT_EQ(task->GetErrorCode(), 10001014);
    EXPECT_FALSE(task->IsRunning());

    // A start by the user gives it its three tries again.
    task->Start(0);
    mismatch();
    task->OnTimer();
    EXPECT_EQ(m_engine.m_vecCreated.size(), 6u);
    EXPECT_EQ(task->GetState(), 2);
}

// This error code causes no restart: only one engine task exists. The text pairs the code with the
// engine's text, and both state and code remain after the stop.
TEST_F(TaskTest, OtherErrorsAreKeptForDisplay) {
    auto task = Url();
    task->Start(0);
    m_engine.Last().m_nState = 4;
    m_engine.Last().m_nError = 10001005;
    EXPECT_EQ(task->GetState(), 4);
    EXPECT_EQ(m_engine.m_vecCreated.size(), 1u);
    EXPECT_EQ(task->GetErrorText(), u"ERR: 10001005 TEXT5");
    task->Stop(false);
    EXPECT_EQ(task->GetState(), 4);
    EXPECT_EQ(task->GetErrorCode(), 10001005);
}

// A checksum the engine cannot check fails the task before it downloads
// anything (it would otherwise complete unverified); a mismatch keeps the
// engine's text, with both digests, after the engine task is gone.
TEST_F(TaskTest, UrlChecksumRefusedOrMismatchedIsAnErrorWithTheEnginesText) {
    // A checksum the engine rejects makes Start fail with no engine task, in the error state and
    // with the invalid-checksum code.
    UrlTaskCreateParameter p = UrlParameter(u"http://h/f");
    p.m_strChecksum = "no digest";
    auto refused = Url(p);
    EXPECT_FALSE(refused->Start(0));
    EXPECT_EQ(refused->m_hEngineTask, nullptr);
    EXPECT_FALSE(refused->IsRunning());
    EXPECT_EQ(refused->GetState(), kTaskError);
    EXPECT_EQ(refused->GetErrorCode(), QUARVEL_ERROR_INVALID_CHECKSUM);

    p.m_strChecksum = "sha-1=da39a3ee5e6b4b0d3255bfef95601890afd80709";
    auto task = Url(p);
    ASSERT_TRUE(task->Start(0));
    FakeEngine::Task& engineTask = m_engine.Last();
    engineTask.m_nState = 4;
    engineTask.m_nError = QUARVEL_ERROR_CHECKSUM_MISMATCH;
    engineTask.m_strErrorText = u"CHECKSUM_MISMATCH: expected sha-1 da39, got 0000";
    // The "ERR: " prefix and the code come before the engine's own text. Stop(false) drops the
    // handle, yet the same text is still returned afterwards.
    const std::u16string text = u"ERR: 10010002 CHECKSUM_MISMATCH: expected sha-1 da39, got 0000";
    EXPECT_EQ(task->GetErrorText(), text);
    task->Stop(false);
    EXPECT_EQ(task->m_hEngineTask, nullptr);
    EXPECT_EQ(task->GetErrorText(), text);
}

// Engine state 3 sets both flags on the first read. Once the pending flag is cleared, a further
// read must not raise it again.
TEST_F(TaskTest, UrlCompletionIsFlaggedOnce) {
    auto task = Url();
    task->Start(0);
    m_engine.Last().m_nState = 3;
    EXPECT_TRUE(task->IsCompleted());
    EXPECT_TRUE(task->m_bCompleted);
    EXPECT_TRUE(task->m_bCompletionPending);
    task->m_bCompletionPending = false;
    task->GetState();
    EXPECT_FALSE(task->m_bCompletionPending);
}

// An empty record from the engine never overwrites the saved one. A non-empty record replaces it,
// together with the downloaded count.
TEST_F(TaskTest, ResumeRecordSurvivesAnEngineThatHasNoneYet) {
    auto task = Url();
    task->m_downloadInfo.m_strResumeData = "SAVED";
    task->Start(0);
    m_engine.Last().m_strResume = "";
    task->OnTimer();
    EXPECT_EQ(task->m_downloadInfo.m_strResumeData, "SAVED");
    m_engine.Last().m_strResume = "NEWER";
    m_engine.Last().m_nDownloaded = 4096;
    task->OnTimer();
    EXPECT_EQ(task->m_downloadInfo.m_strResumeData, "NEWER");
    EXPECT_EQ(task->m_downloadInfo.m_nDownloaded, 4096);
}

// The engine directory is the save folder joined with the torrent's name, and the extra trackers
// are passed in order.
TEST_F(TaskTest, BittorrentStartConfiguresTheEngineTask) {
    auto task = Bt();
    task->m_downloadInfo.m_strResumeData = "BTRESUME";
    task->m_downloadInfo.m_deqFileDownloaded = {100, 0, 300};
    EXPECT_TRUE(task->Start(1));  // files 0 and 2 are complete
    const FakeEngine::Task& engineTask = m_engine.Last();
    EXPECT_TRUE(engineTask.m_bTorrent);
    EXPECT_EQ(engineTask.m_strUrl, u"/cfg/Torrent/a.torrent");
    EXPECT_EQ(engineTask.m_strResumeGiven, "BTRESUME");
    EXPECT_EQ(engineTask.m_strDirectory, u"/dl/Album");
    EXPECT_EQ(engineTask.m_vecTrackers, (std::vector<std::u16string>{u"udp://t1/announce", u"http://t2/announce"}));
    EXPECT_EQ(engineTask.m_setSelected, (std::set<int>{0, 2}));
    EXPECT_EQ(engineTask.m_nBtOption, 1);
    EXPECT_EQ(engineTask.m_nState, 2);
    EXPECT_TRUE(m_engine.m_mapSources.empty());

    QuarvelTask first = task->m_hEngineTask;
    task->m_downloadInfo.m_deqFileDownloaded = {100, 0, 0};
    // The call log is cleared so that the first two calls checked below are this restart's.
    m_engine.m_vecCalls.clear();
    EXPECT_FALSE(task->Start(0));
    // A restart stops the old engine task and drops it at once.
    EXPECT_EQ(m_engine.m_setDeleted.count(first), 1u);
    EXPECT_EQ(std::vector<std::string>(m_engine.m_vecCalls.begin(), m_engine.m_vecCalls.begin() + 2),
              (std::vector<std::string>{"TaskStop", "TaskDelete"}));
}

// With torrent tasks unavailable in the engine, Start creates nothing and the stored state 5
// stays.
TEST_F(TaskTest, BittorrentWithoutTorrentTasksInTheEngineStaysStopped) {
    m_engine.m_bTorrentTasks = false;
    auto task = Bt();
    task->m_nState = 5;
    task->Start(0);
    EXPECT_EQ(task->m_hEngineTask, nullptr);
    EXPECT_FALSE(task->IsRunning());
    EXPECT_EQ(task->GetState(), 5);
}

// The saved per-file list {50} is padded to three files. Downloaded then counts 50 and the total
// is the 400 selected bytes.
TEST_F(TaskTest, BittorrentProgressComesFromTheEngineWhileRunning) {
    auto task = Bt();
    task->m_downloadInfo.m_deqFileDownloaded = {50};  // shorter than the torrent: resized
    EXPECT_EQ(task->GetDownloadedBytes(), 50);
    EXPECT_EQ(task->GetTotalSize(), 400);
    task->Start(0);
    // While running, progress comes from the engine. The third file's -1 is stored as 0.
    m_engine.Last().m_vecFileDone = {60, 70};  // the third file answers -1
    m_engine.Last().m_nDownloaded = 130;
    EXPECT_EQ(task->GetDownloadedBytes(), 130);
    EXPECT_EQ(task->m_downloadInfo.m_deqFileDownloaded, (std::deque<int64_t>{60, 70, 0}));
    // After the stop, only selected files count: file 0 has 60 and file 2 has 0, giving 60.
    task->Stop(true);
    EXPECT_EQ(task->GetDownloadedBytes(), 60);  // files 0 and 2
}

// The list reads every row's name each second: that must not copy the
// resume record, nor ask the engine again for a name it already gave.
TEST_F(TaskTest, BittorrentNameIsAskedOncePerEngineTask) {
    auto task = Bt();
    task->Start(0);
    FakeEngine::Task* engineTask = &m_engine.Last();
    EXPECT_EQ(task->GetName(), u"");  // not loaded by the engine yet
    engineTask->m_strBtName = u"Album";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(task->GetName(), u"Album");
    task->OnTimer();
    // Two engine reads: one that found no name yet and one that returned "Album". Later reads use
    // the kept name.
    EXPECT_EQ(engineTask->m_nBtNameReads, 2);
    EXPECT_EQ(engineTask->m_nResumeReads, 1);  // the timer's only

    // A new engine task starts with no kept name, so its name is read from the engine again.
    task->Stop(true);  // a new engine task names itself again
    task->Start(0);
    engineTask = &m_engine.Last();
    engineTask->m_strBtName = u"Album 2";
    EXPECT_EQ(task->GetName(), u"Album 2");
    EXPECT_EQ(engineTask->m_nResumeReads, 0);
}

// Completion is stamped with the clock when the timer first observes it. Seeding continues at 1799
// seconds and ends at 1800, which is half an hour.
TEST_F(TaskTest, SeedingEndsHalfAnHourAfterCompletionIsObserved) {
    auto task = Bt();
    task->Start(0);
    m_engine.Last().m_vecFileDone = {100, 0, 300};
    m_engine.Last().m_nState = 6;
    task->OnTimer();
    EXPECT_TRUE(task->m_bCompletionPending);
    EXPECT_EQ(task->m_tCompletedAt, m_nNow);
    const int64_t observed = m_nNow;

    m_nNow = observed + 1799;
    task->OnTimer();
    EXPECT_TRUE(task->IsRunning());
    m_nNow = observed + 1800;
    task->OnTimer();
    EXPECT_FALSE(task->IsRunning());
    EXPECT_EQ(task->GetState(), 3);
}

// With nothing selected, the task completes as soon as the engine reports state 3 or 6, without
// raising the pending completion.
TEST_F(TaskTest, BittorrentWithNoSelectedFilesCompletesWithTheEngine) {
    for (int engineState : {3, 6}) {
        auto task = Bt({});
        EXPECT_TRUE(task->Start(0));  // nothing to wait for: already complete, no new completion
        EXPECT_FALSE(task->IsCompleted());
        m_engine.Last().m_nState = engineState;
        EXPECT_TRUE(task->IsCompleted());
        EXPECT_FALSE(task->m_bCompletionPending);
    }
    // With file 1 selected, the engine's state makes IsCompleted true, but m_bCompleted waits
    // until file 1 reports all 200 of its bytes.
    auto partial = Bt({1});
    partial->Start(0);
    m_engine.Last().m_nState = 6;
    EXPECT_TRUE(partial->IsCompleted());
    EXPECT_FALSE(partial->m_bCompleted);  // file 1 is not done yet
    m_engine.Last().m_vecFileDone = {0, 200, 0};
    partial->OnTimer();
    EXPECT_TRUE(partial->m_bCompletionPending);
}

// File 0 is already fully downloaded, so the task is complete at start. Passing the same selection
// returns false and changes nothing.
TEST_F(TaskTest, ChangingTheSelectionReselectsInTheEngine) {
    auto task = Bt({0});
    task->m_downloadInfo.m_deqFileDownloaded = {100, 0, 0};
    task->Start(0);
    EXPECT_TRUE(task->m_bCompleted);
    EXPECT_FALSE(task->SetSelectedFiles({0}));
    EXPECT_TRUE(task->SetSelectedFiles({0, 1}));
    EXPECT_FALSE(task->m_bCompleted);
    EXPECT_EQ(m_engine.Last().m_setSelected, (std::set<int>{0, 1}));
    EXPECT_TRUE(task->SetSelectedFiles({}));  // stored, but the engine keeps its files
    EXPECT_EQ(m_engine.Last().m_setSelected, (std::set<int>{0, 1}));
    EXPECT_TRUE(task->m_createParameter.m_setSelectedFiles.empty());
}

// The task's own limits (KiB/s) reach the engine in bytes per second: at
// every start, "none" included, and at once when changed while running;
// a stopped task only keeps them. Negative figures are none.
TEST_F(TaskTest, SpeedLimitsReachTheEngineAtEveryStartAndWhenChanged) {
    // Each task starts with no limits. 100 KiB/s reaches the engine as 102400 bytes per second.
    std::vector<std::unique_ptr<CTask>> tasks;
    tasks.push_back(Url());
    tasks.push_back(Bt());
    for (auto& task : tasks) {
        SCOPED_TRACE(task->m_nType);
        task->Start(0);
        EXPECT_EQ(m_engine.Last().m_nDownloadLimit, 0);
        EXPECT_EQ(m_engine.Last().m_nUploadLimit, 0);
        EXPECT_TRUE(task->SetSpeedLimits({100, 7}));
        EXPECT_EQ(m_engine.Last().m_nDownloadLimit, 100 * 1024);
        EXPECT_EQ(m_engine.Last().m_nUploadLimit, 7 * 1024);
        // The largest figure does not wrap.
        EXPECT_TRUE(task->SetSpeedLimits({std::numeric_limits<int>::max(), -5}));
        // The product is formed in 64 bits; in int arithmetic the largest int times 1024 would
        // overflow.
        EXPECT_EQ(m_engine.Last().m_nDownloadLimit, int64_t{std::numeric_limits<int>::max()} * 1024);
        EXPECT_EQ(m_engine.Last().m_nUploadLimit, 0);
        EXPECT_EQ(task->GetSpeedLimits(), (TaskSpeedLimits{std::numeric_limits<int>::max(), 0}));

        // While stopped, setting limits succeeds without creating an engine task. The next start
        // applies 64 and 32 KiB/s.
        task->Stop(true);
        const size_t engineTasks = m_engine.m_mapTasks.size();
        EXPECT_TRUE(task->SetSpeedLimits({64, 32}));
        EXPECT_EQ(m_engine.m_mapTasks.size(), engineTasks);
        task->Start(0);
        EXPECT_EQ(m_engine.Last().m_nDownloadLimit, 64 * 1024);
        EXPECT_EQ(m_engine.Last().m_nUploadLimit, 32 * 1024);
    }
}

// Two timers produce one registration, carrying the torrent's three file sizes. Destroying the
// task unregisters it.
TEST_F(TaskTest, StreamRegistrationLastsAsLongAsTheTask) {
    struct Registry : TaskStreamRegistry {
        std::vector<std::string> calls;
        void Register(CTask*, const std::deque<int64_t>& sizes) override {
            calls.push_back("register " + std::to_string(sizes.size()));
        }
        void Unregister(CTask*) override { calls.push_back("unregister"); }
    } registry;
    m_context.m_pStreams = &registry;
    auto task = Bt();
    task->OnTimer();
    task->OnTimer();
    task.reset();
    EXPECT_EQ(registry.calls, (std::vector<std::string>{"register 3", "unregister"}));
}

// "unknown" and "other" must survive every URL case: a missing engine name deletes nothing, and a
// name leading out of the folder is refused.
TEST_F(TaskTest, DeletionTouchesOnlyTheTasksOwnFiles) {
    TempFolder temp;
    const std::filesystem::path dl = temp.Path() / "dl";
    std::filesystem::create_directories(dl / "Album");
    for (const char* name : {"unknown", "f.bin", "f.bin.tmp", "Album/x", "other"})
        ASSERT_TRUE(WriteWholeFile(dl / name, "x", FileAccess::kShared));
    const std::u16string folder = PathToUtf16(dl);

    const struct {
        std::u16string name;
        std::vector<const char*> gone;
    } urlCases[] = {{u"", {}}, {u"../dl/other", {}}, {u"f.bin", {"f.bin", "f.bin.tmp"}}};
    for (const auto& c : urlCases) {
        auto task = Url();
        task->m_createParameter.m_strSaveFolder = folder;
        task->m_downloadInfo.m_strEngineFileName = c.name;
        task->DeleteFiles();
        for (const char* name : c.gone) EXPECT_FALSE(std::filesystem::exists(dl / name)) << name;
        EXPECT_TRUE(std::filesystem::exists(dl / "unknown"));
        EXPECT_TRUE(std::filesystem::exists(dl / "other"));
    }

    // Torrent names that are empty, "." or "..", or that contain a separator, delete nothing. The
    // default name "Album" removes its whole folder.
    for (const std::u16string name : {u"", u".", u"..", u"Album/x"}) {
        auto task = Bt();
        task->m_createParameter.m_strSaveFolder = folder;
        task->m_createParameter.m_strName = name;
        task->DeleteFiles();
        EXPECT_TRUE(std::filesystem::exists(dl / "Album" / "x"));
        EXPECT_TRUE(std::filesystem::exists(dl / "other"));
    }
    auto task = Bt();
    task->m_createParameter.m_strSaveFolder = folder;
    task->DeleteFiles();
    EXPECT_FALSE(std::filesystem::exists(dl / "Album"));
    EXPECT_TRUE(std::filesystem::exists(dl / "other"));
}

}  // namespace
}  // namespace pellago
