// Play while downloading as the task list sees it: which files are media,
// the play menu's list, and what choosing a file does to the task and the
// engine's server.
#include <gtest/gtest.h>

#include "model/bittorrent_task.h"
#include "model/task_streaming_manager.h"
#include "model/text_convert.h"
#include "model_test_support.h"

namespace pellago {
namespace {

using testing::FakeEngine;


TEST(MediaFileTest, TheExtensionAfterTheLastDotDecides) {
    const struct {
        const char16_t* m_szPath;
        bool m_bMedia;
    } cases[] = {
        {u"a.mkv", true},          {u"Film/Part 1.MP4", true}, {u"clip.RmVb", true},  {u"x.rm", true},
        {u"x.3gp", true},          {u"song.mp3", false},       {u"a.mkv.part", false}, {u"noextension", false},
        {u"dir.mp4/readme", false}, {u"trailing.", false},      {u".webm", true},       {u"a.mp4 ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsMediaFile(c.m_szPath), c.m_bMedia) << Utf16ToUtf8(c.m_szPath);
}

class StreamingManagerTest : public ::testing::Test {
protected:
    StreamingManagerTest() {
        m_context.m_pEngine = &m_engine;
        m_context.m_pStreams = &m_manager;
        m_engine.m_mapTorrents[u"/cfg/Torrent/a.torrent"] = {
            u"Album", {{u"Album/b.mkv", 100}, {u"Album/notes.txt", 200}, {u"Album/A.MP4", 300}, {u"Album/c.avi", 5}}};
    }
    std::unique_ptr<CBittorrentTask> Task() {
        BTTaskCreateParameter p;
        p.m_strSource = u"/cfg/Torrent/a.torrent";
        p.m_strSaveFolder = u"/dl";
        p.m_strName = u"Album";
        p.m_setSelectedFiles = {0, 1, 2, 3};
        p.m_deqFileSizes = {100, 200, 300, 5};
        auto task = std::make_unique<CBittorrentTask>(p);
        task->AttachContext(&m_context);
        task->OnTimer();  // registers it with the manager
        return task;
    }

    FakeEngine m_engine;
    TaskStreamingManager m_manager{m_engine};
    TaskContext m_context;
};

TEST_F(StreamingManagerTest, ThePlayMenuListsTheMediaFilesByPathWithTheirIndex) {
    auto task = Task();
    auto files = MediaFilesOf(*task, m_engine);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], (std::pair<int32_t, std::u16string>{2, u"Album/A.MP4"}));
    EXPECT_EQ(files[1], (std::pair<int32_t, std::u16string>{0, u"Album/b.mkv"}));
    EXPECT_EQ(files[2], (std::pair<int32_t, std::u16string>{3, u"Album/c.avi"}));
    // The torrent is read once and kept by the task.
    QuarvelTorrentInfo info = task->m_hTorrentInfo;
    ASSERT_NE(info, nullptr);
    MediaFilesOf(*task, m_engine);
    EXPECT_EQ(task->m_hTorrentInfo, info);
    EXPECT_EQ(m_engine.m_mapTorrentInfos.size(), 1u);
}

TEST_F(StreamingManagerTest, PlayingStartsOrSwitchesTheTaskToStreamingAndGivesItsUrl) {
    auto task = Task();
    // Nothing is served before the server runs.
    EXPECT_EQ(m_manager.Play(*task, 0), u"");
    EXPECT_TRUE(m_engine.m_vecCreated.empty());
    ASSERT_TRUE(m_manager.StartServer());
    EXPECT_EQ(m_manager.Port(), TaskStreamingManager::kPort);

    // A stopped task starts with the streaming picker: playing must not
    // wait for the normal picker's order.
    std::u16string url = m_manager.Play(*task, 2);
    ASSERT_EQ(m_engine.m_vecCreated.size(), 1u);
    QuarvelTask engineTask = task->m_hEngineTask;
    EXPECT_EQ(m_engine.Last().m_nBtOption, 1);
    EXPECT_EQ(m_engine.Last().m_nState, 2);
    EXPECT_EQ(url, m_engine.TaskStreamGetUrl(engineTask, 2));
    EXPECT_TRUE(url.starts_with(u"http://127.0.0.1:50000/"));

    // A running one is switched, not restarted.
    m_engine.Last().m_nBtOption = 0;
    EXPECT_FALSE(m_manager.Play(*task, 0).empty());
    EXPECT_EQ(m_engine.m_vecCreated.size(), 1u);
    EXPECT_EQ(task->m_hEngineTask, engineTask);
    EXPECT_EQ(m_engine.Last().m_nBtOption, 1);

    // Indexes outside the torrent's files open nothing and change nothing.
    for (int32_t file : {-1, 4, 1000}) EXPECT_EQ(m_manager.Play(*task, file), u"") << file;
    EXPECT_EQ(m_engine.m_vecCreated.size(), 1u);
}

TEST_F(StreamingManagerTest, ADeletedTaskIsForgottenAndATakenPortFailsTheStart) {
    ASSERT_TRUE(m_manager.StartServer());
    auto task = Task();
    CBittorrentTask* raw = task.get();
    EXPECT_TRUE(m_manager.IsRegistered(raw));
    task.reset();
    EXPECT_FALSE(m_manager.IsRegistered(raw));

    FakeEngine engine;
    engine.m_bStreamPortsTaken = true;
    TaskStreamingManager manager(engine);
    EXPECT_FALSE(manager.StartServer(6000));
    EXPECT_EQ(manager.Port(), 0);
    EXPECT_EQ(engine.m_vecCalls, (std::vector<std::string>{"StreamServerStart(6000)"}));
}

}  // namespace
}  // namespace pellago
