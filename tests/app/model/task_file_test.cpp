// The task file: byte-exact archives built from the stored-format rules,
// the backup fall-back and the write-on-change rule.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "model/app_folders.h"
#include "model/file_util.h"
#include "model/tasks_manager.h"
#include "model_test_support.h"

namespace pellago {
namespace {

using testing::FakeEngine;
using testing::UrlParameter;
using testing::Narrow;
using testing::TempFolder;
using testing::Wide;

// Text outside the Basic Multilingual Plane is stored as surrogate pairs.
const std::u16string kUrl = u"http://example.org/f\u00fcr/\U0001F600.bin";
const std::u16string kFileName = u"Gr\u00fc\u00dfe \U0001F4BE.zip";
const std::u16string kFolder = u"/home/u/T\u00e9l\u00e9chargements";
const std::u16string kEngineName = u"\U0001F600.bin";
const std::u16string kTempPath = kFolder + u"/\U0001F600.bin.tmp";
const std::string kResume("R\0\n\x01\xff", 5);  // bytes, copied unchanged
const std::string kPostData = "x=1&y=\xfe";

const std::string kHeader = "22 serialization::archive 17";

const std::string kChecksum = "sha-256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The task's own limits as stored (KiB/s): download, then upload.
const std::string kUrlLimits = " 2048 512";
const std::string kBtLimits = " 300 40";

// A URL task as stored: the pointer's class information and object id come
// from the caller, then the CTask base, the state and both records. The
// create parameters are written in today's form (version 2: the checksum,
// then the limits), or as files from before have them (version 1 with the
// checksum last, version 0 with neither).
// The CTask base is of today's class version 1 (its class information
// " 0 1", then the queue flag after the completion flag) unless `queued`
// is -1: a version 0 record, whose class information the caller gives as
// " 0 0".
std::string UrlTaskBody(const std::string& baseClassInfo, bool completed, int storedState, int version = 2,
                        const std::string& checksum = kChecksum, const std::string& limits = kUrlLimits,
                        int queued = 0) {
    return baseClassInfo + " 0 " + (completed ? "1" : "0") + (queued >= 0 ? " " + std::to_string(queued) : "") +
           " " + std::to_string(storedState) +
           // UrlTaskCreateParameter, first occurrence: tracking 0, then its version
           " 0 " + std::to_string(version) + " " + Wide(kUrl) + " " + Wide(kFileName) + " " + Wide(kFolder) + " " +
           Wide(u"http://example.org/") + " " + Wide(u"anna") + " " + Wide(u"s3cr\u00e9t") + " 8 " +
           Wide(u"a=1; b=2") + " " + Narrow(kPostData) + " 1" +
           (version >= 1 ? " " + Narrow(checksum) : std::string()) + (version >= 2 ? limits : std::string()) +
           // UrlTaskDownloadInfo
           " 0 0 0 " + Wide(kEngineName) + " " + Wide(kTempPath) + " " + Narrow(kResume) + " 1048576 524288";
}

// A torrent task's two records; the create parameters in today's form
// (version 1, the limits last) or as version 0 files have them, without.
std::string BtRecords(const std::u16string& name, const std::string& resume, bool firstOccurrence, int version = 1,
                      const std::string& limits = kBtLimits) {
    std::string classInfo = firstOccurrence ? " 0 " + std::to_string(version) : "";
    return
        // BTTaskCreateParameter: three wide strings, the deque of wide
        // strings with its class information, then the set of int and the
        // deque of 64-bit values without it
        classInfo + " " + Wide(u"/cfg/Torrent/a.torrent") + " " + Wide(u"/dl") + " " + Wide(name) +
        (firstOccurrence ? " 0 0" : "") + " 1 0 " + Wide(u"udp://t.example:80/announce") +
        " 2 0 0 2 3 0 100 200 300" + (version >= 1 ? limits : std::string()) +
        // BTTaskDownloadInfo
        (firstOccurrence ? " 0 0" : "") + " 0 -1 0 0 " + Wide(name) + " " + Narrow(resume) + " 3 0 100 0 300";
}

// Both lists: a URL task and a BitTorrent task, and one seed candidate.
std::string GoldenArchive() {
    return kHeader +
           " 0 1"  // TasksManager: not tracked, version 1
           " 0 0 2 0"  // list: class information, count 2, item version 0
           " 1 1 0\n0" +  // CUrlTask (registered first): class id 1, tracked, version 0; object id 0
           UrlTaskBody(" 0 1", false, 5, 2, kChecksum, kUrlLimits, 1) +  // queued
           " 2 1 0\n1"  // CBittorrentTask: class id 2, tracked, version 0; object id 1
           " 1 1 0 3" +  // CTask base (class information already written), completed, not queued, state 3
           BtRecords(u"Album \u266b", "BT", true) +
           " 1 0"  // second list: count 1, item version 0
           " 2\n2"  // class reference 2, object id 2
           " 1 0 0 5" +
           BtRecords(u"Seed", "", false) + "\n";
}

class TaskFileTest : public ::testing::Test {
protected:
    TaskFileTest() : m_folders(m_temp.Path() / "bin" / "pellago", m_temp.Path() / "config", m_temp.Path() / "dl") {
        m_folders.CreateFolders();
    }

    std::unique_ptr<TasksManager> NewManager() {
        auto manager = std::make_unique<TasksManager>(m_folders, m_engine);
        manager->FileWriter().Start();
        return manager;
    }
    void WriteTaskFile(const std::string& text) {
        ASSERT_TRUE(WriteWholeFile(m_folders.TaskFile(), text, FileAccess::kShared));
    }
    std::string ReadTaskFile() { return ReadWholeFile(m_folders.TaskFile()).value_or("<missing>"); }

    TempFolder m_temp;
    AppFolders m_folders;
    FakeEngine m_engine;
};


TEST_F(TaskFileTest, GoldenFileLoadsIntoItsTasksAndSavesTheSameBytes) {
    WriteTaskFile(GoldenArchive());
    auto manager = NewManager();
    ASSERT_TRUE(manager->Load());

    std::list<CTask*> tasks = manager->GetAllTasks();
    ASSERT_EQ(tasks.size(), 2u);
    auto* url = dynamic_cast<CUrlTask*>(tasks.front());
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(url->m_nType, 0);
    EXPECT_FALSE(url->m_bCompleted);
    EXPECT_TRUE(url->m_bQueued);
    EXPECT_EQ(url->m_nState, 5);
    const UrlTaskCreateParameter& p = url->m_createParameter;
    EXPECT_EQ(p.m_strUrl, kUrl);
    EXPECT_EQ(p.m_strUrl.size(), 29u);  // the emoji is two code units
    EXPECT_EQ(p.m_strFileName, kFileName);
    EXPECT_EQ(p.m_strSaveFolder, kFolder);
    EXPECT_EQ(p.m_strReferer, u"http://example.org/");
    EXPECT_EQ(p.m_strUserName, u"anna");
    EXPECT_EQ(p.m_strPassword, u"s3cr\u00e9t");
    EXPECT_EQ(p.m_nConnections, 8);
    EXPECT_EQ(p.m_strCookie, u"a=1; b=2");
    EXPECT_EQ(p.m_strPostData, kPostData);
    EXPECT_EQ(p.m_nMethod, 1);
    EXPECT_EQ(p.m_strChecksum, kChecksum);
    EXPECT_EQ(p.m_limits, (TaskSpeedLimits{2048, 512}));
    const UrlTaskDownloadInfo& d = url->m_downloadInfo;
    EXPECT_EQ(d.m_nErrorCode, 0);
    EXPECT_EQ(d.m_strEngineFileName, kEngineName);
    EXPECT_EQ(d.m_strTempFilePath, kTempPath);
    EXPECT_EQ(d.m_strResumeData, kResume);
    EXPECT_EQ(d.m_nTotalSize, 1048576);
    EXPECT_EQ(d.m_nDownloaded, 524288);

    auto* bt = dynamic_cast<CBittorrentTask*>(tasks.back());
    ASSERT_NE(bt, nullptr);
    EXPECT_EQ(bt->m_nType, 1);
    EXPECT_TRUE(bt->m_bCompleted);
    EXPECT_FALSE(bt->m_bQueued);
    EXPECT_EQ(bt->m_nState, 3);
    EXPECT_EQ(bt->m_createParameter.m_strSource, u"/cfg/Torrent/a.torrent");
    EXPECT_EQ(bt->m_createParameter.m_strName, u"Album \u266b");
    EXPECT_EQ(bt->m_createParameter.m_deqExtraTrackers, std::deque<std::u16string>{u"udp://t.example:80/announce"});
    EXPECT_EQ(bt->m_createParameter.m_setSelectedFiles, (std::set<int>{0, 2}));
    EXPECT_EQ(bt->m_createParameter.m_deqFileSizes, (std::deque<int64_t>{100, 200, 300}));
    EXPECT_EQ(bt->m_createParameter.m_limits, (TaskSpeedLimits{300, 40}));
    EXPECT_EQ(bt->m_downloadInfo.m_nReserved1, -1);
    EXPECT_EQ(bt->m_downloadInfo.m_strResumeData, "BT");
    EXPECT_EQ(bt->m_downloadInfo.m_deqFileDownloaded, (std::deque<int64_t>{100, 0, 300}));
    EXPECT_EQ(bt->GetTotalSize(), 400);
    EXPECT_EQ(bt->GetDownloadedBytes(), 400);

    // In the queue, waiting for the first pass to start it.
    EXPECT_EQ(manager->GetQueuedTasks(), std::list<CTask*>{url});

    std::list<CTask*> seeds = manager->GetSeedCandidates();
    ASSERT_EQ(seeds.size(), 1u);
    auto* seed = dynamic_cast<CBittorrentTask*>(seeds.front());
    ASSERT_NE(seed, nullptr);
    EXPECT_EQ(seed->m_createParameter.m_strName, u"Seed");

    manager->Save();
    manager->FileWriter().Flush();
    EXPECT_EQ(ReadTaskFile(), GoldenArchive());
    EXPECT_EQ(ReadWholeFile(m_folders.TaskBackupFile()).value_or(""), GoldenArchive());
}

TEST_F(TaskFileTest, VersionZeroFileHasNoSecondListAndIsWrittenBackAsVersionOne) {
    std::string body = " 1 1 0\n0" + UrlTaskBody(" 0 0", true, 3, 0, kChecksum, kUrlLimits, -1);
    WriteTaskFile(kHeader + " 0 0 0 0 1 0" + body + "\n");
    auto manager = NewManager();
    ASSERT_TRUE(manager->Load());
    ASSERT_EQ(manager->GetAllTasks().size(), 1u);
    EXPECT_TRUE(manager->GetSeedCandidates().empty());
    auto* url = static_cast<CUrlTask*>(manager->GetAllTasks().front());
    EXPECT_TRUE(url->m_bCompleted);
    EXPECT_EQ(url->GetState(), 3);
    EXPECT_EQ(url->m_createParameter.m_strChecksum, "");  // from before checksums

    // Written back in today's form: not queued, an empty checksum after the
    // method, no limits.
    std::string today = " 1 1 0\n0" + UrlTaskBody(" 0 1", true, 3, 2, "", " 0 0");
    EXPECT_EQ(manager->SerializeToString(), kHeader + " 0 1 0 0 1 0" + today + " 0 0\n");
}

// Files from before the tasks' own limits: URL records of version 1 and
// torrent records of version 0 load without limits (and start without
// them), and are written back in today's form with none.
TEST_F(TaskFileTest, RecordsFromBeforeLimitsLoadWithoutAndAreWrittenBackWithNone) {
    // Before limits the task records had no queue flag either.
    auto file = [](int urlVersion, int btVersion, const std::string& urlLimits, const std::string& btLimits) {
        const bool old = urlVersion < 2;
        return kHeader + " 0 1 0 0 2 0 1 1 0\n0" +
               UrlTaskBody(old ? " 0 0" : " 0 1", false, 5, urlVersion, kChecksum, urlLimits, old ? -1 : 0) +
               " 2 1 0\n1 1 1" + (old ? "" : " 0") + " 3" + BtRecords(u"Old", "BT", true, btVersion, btLimits) +
               " 0 0\n";
    };
    WriteTaskFile(file(1, 0, "", ""));
    auto manager = NewManager();
    ASSERT_TRUE(manager->Load());
    std::list<CTask*> tasks = manager->GetAllTasks();
    ASSERT_EQ(tasks.size(), 2u);
    for (CTask* task : tasks) EXPECT_EQ(task->GetSpeedLimits(), TaskSpeedLimits{});
    // Nothing in the queue: the first pass starts nothing.
    for (CTask* task : tasks) EXPECT_FALSE(task->m_bQueued);
    EXPECT_TRUE(manager->GetQueuedTasks().empty());
    EXPECT_EQ(static_cast<CUrlTask*>(tasks.front())->m_createParameter.m_strChecksum, kChecksum);
    EXPECT_EQ(static_cast<CBittorrentTask*>(tasks.back())->m_createParameter.m_setSelectedFiles, (std::set<int>{0, 2}));
    EXPECT_EQ(manager->SerializeToString(), file(2, 1, " 0 0", " 0 0"));

    // Limits set now are what the next save keeps.
    EXPECT_TRUE(tasks.front()->SetSpeedLimits({2048, 512}));
    EXPECT_FALSE(tasks.front()->SetSpeedLimits({2048, 512}));  // no change
    EXPECT_TRUE(tasks.back()->SetSpeedLimits({300, 40}));
    EXPECT_EQ(manager->SerializeToString(), file(2, 1, kUrlLimits, kBtLimits));
}

TEST_F(TaskFileTest, OnlyCompletedAndFailedStatesAreStored) {
    const struct {
        int state;
        int stored;
    } cases[] = {{0, 5}, {1, 5}, {2, 5}, {3, 3}, {4, 4}, {5, 5}, {6, 5}};
    auto manager = NewManager();
    for (const auto& c : cases) {
        manager->AddUrlTask({})->m_nState = c.state;
        manager->AddBittorrentTask({}, nullptr)->m_nState = c.state;
    }
    WriteTaskFile(manager->SerializeToString());
    ASSERT_TRUE(manager->Load());
    std::list<CTask*> loaded = manager->GetAllTasks();
    ASSERT_EQ(loaded.size(), 2 * std::size(cases));
    auto it = loaded.begin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ((*it++)->GetState(), c.stored);
        EXPECT_EQ((*it++)->GetState(), c.stored);
    }
}

TEST_F(TaskFileTest, DamagedTaskFileFallsBackToTheBackup) {
    {
        auto manager = NewManager();
        manager->AddUrlTask(UrlParameter(u"http://a/1"));
        manager->AddUrlTask(UrlParameter(u"http://a/2"));
        manager->Save();
    }
    const std::string good = ReadTaskFile();
    ASSERT_EQ(ReadWholeFile(m_folders.TaskBackupFile()), good);

    const struct {
        const char* name;
        std::string main;  // empty name: the file is missing
    } damage[] = {
        {"missing", ""},
        {"truncated in a string", good.substr(0, good.size() / 2)},
        {"bad signature", "22 serialization::archivX 17 0 1 0 0 0 0 0 0\n"},
        {"newer library", "22 serialization::archive 99 0 1 0 0 0 0 0 0\n"},
        {"unknown class id", kHeader + " 0 1 0 0 1 0 7 1 0\n0 0 0 0 0 5\n"},
        {"garbage", std::string("\0\xff\x01 binary", 10)},
    };
    for (const auto& d : damage) {
        SCOPED_TRACE(d.name);
        std::filesystem::remove(m_folders.TaskFile());
        if (!d.main.empty()) WriteTaskFile(d.main);
        auto manager = NewManager();
        EXPECT_TRUE(manager->Load());
        EXPECT_EQ(static_cast<CUrlTask*>(manager->GetAllTasks().back())->m_createParameter.m_strUrl, u"http://a/2");
        EXPECT_EQ(manager->GetAllTasks().size(), 2u);
    }
}

TEST_F(TaskFileTest, BothFilesDamagedGiveAnEmptyList) {
    WriteTaskFile(kHeader + " 0 1 0 0 2 0 1 1 0\n0 0 0 0 0 5 0 0 9999 short");
    ASSERT_TRUE(WriteWholeFile(m_folders.TaskBackupFile(), "not an archive", FileAccess::kShared));
    auto manager = NewManager();
    EXPECT_FALSE(manager->Load());
    EXPECT_TRUE(manager->GetAllTasks().empty());
    EXPECT_TRUE(manager->GetSeedCandidates().empty());
}

TEST_F(TaskFileTest, SavingWithoutChangeWritesOnce) {
    auto manager = NewManager();
    CUrlTask* task = manager->AddUrlTask(UrlParameter(u"http://a/1"));
    manager->Save();
    manager->FileWriter().Flush();
    ASSERT_TRUE(std::filesystem::remove(m_folders.TaskFile()));

    manager->Save();
    manager->FileWriter().Flush();
    EXPECT_FALSE(std::filesystem::exists(m_folders.TaskFile()));

    task->m_downloadInfo.m_nDownloaded = 10;
    manager->Save();
    manager->FileWriter().Flush();
    EXPECT_TRUE(std::filesystem::exists(m_folders.TaskFile()));
}

TEST_F(TaskFileTest, TaskFileAndBackupAreOwnerOnly) {
    // The file holds download passwords; an older file may have been shared.
    WriteTaskFile("old");
    ::chmod(m_folders.TaskFile().c_str(), 0644);
    auto manager = NewManager();
    UrlTaskCreateParameter withPassword = UrlParameter(u"http://a/1");
    withPassword.m_strPassword = u"secret";
    manager->AddUrlTask(withPassword);
    manager->Save();
    manager->FileWriter().Flush();
    for (const auto& path : {m_folders.TaskFile(), m_folders.TaskBackupFile()}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
}

TEST_F(TaskFileTest, MalformedListEntriesAreRepairedOnLoad) {
    // The second entry refers back to object 0, the third is a null pointer,
    // and the URL task claims to be a torrent.
    std::string body = UrlTaskBody(" 0 1", false, 5);
    ASSERT_EQ(body.substr(0, 12), " 0 1 0 0 0 5");
    body.replace(0, 12, " 0 1 1 0 0 5");
    WriteTaskFile(kHeader + " 0 1 0 0 3 0 1 1 0\n0" + body + " 1 0 -1 0 0\n");
    auto manager = NewManager();
    ASSERT_TRUE(manager->Load());
    ASSERT_EQ(manager->GetAllTasks().size(), 1u);
    CTask* task = manager->GetAllTasks().front();
    EXPECT_EQ(task->m_nType, 0);
    EXPECT_EQ(manager->CollectAllUrls(), std::set<std::u16string>{kUrl});
    manager->MoveToEnd(task);
    manager->RemoveTask(task);
    EXPECT_TRUE(manager->GetAllTasks().empty());
}

TEST(TaskFileWriterTest, BackupIsMadeOnlyFromACompleteWrite) {
    TempFolder temp;
    std::filesystem::create_directory(temp.Path() / "dir");
    TaskFileWriter writer;
    writer.Start();
    writer.Post({temp.Path() / "dir", "data", true, FileAccess::kShared, {}});  // cannot be opened for writing
    writer.Post({temp.Path() / "ok", "data", true, FileAccess::kShared, {}});
    writer.Post({temp.Path() / "plain", "data", false, FileAccess::kShared, {}});
    writer.Stop();  // writes what was queued
    EXPECT_FALSE(std::filesystem::exists(temp.Path() / "dir.bak"));
    EXPECT_EQ(ReadWholeFile(temp.Path() / "ok.bak"), "data");
    EXPECT_EQ(ReadWholeFile(temp.Path() / "plain"), "data");
    EXPECT_FALSE(std::filesystem::exists(temp.Path() / "plain.bak"));

    {
        TaskFileWriter idle;  // never started: its jobs are written when it stops
        idle.Post({temp.Path() / "late", "data", false, FileAccess::kShared, {}});
    }
    EXPECT_EQ(ReadWholeFile(temp.Path() / "late"), "data");
}

}  // namespace
}  // namespace pellago
