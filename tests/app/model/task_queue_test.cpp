// The download queue: sequences of starts, completions, failures, stops,
// moves, new maxima and restarts over the scriptable engine, each with the
// tasks that run and wait after it; moves within a category's rows; and
// the real engine holding five downloads from nginx to two at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "model/file_util.h"
#include "model/tasks_manager.h"
#include "model/text_convert.h"
#include "model_test_support.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace pellago {
namespace {

using testing::FakeEngine;
using testing::TempFolder;
using testing::UrlParameter;

// Tasks are named by one letter, listed in the order t u a b c d e f x:
// t and u are torrents of one 100-byte file, a to f URL downloads, x a URL
// download whose checksum the engine refuses, so it cannot start.
class QueueScript {
public:
    // Each script gets its own temporary folders, so every case starts with no saved list. The
    // tasks are added in the order t u a b c d e f x, which is the whole-list order that QueueCase
    // expects by default.
    QueueScript() : m_folders(m_temp.Path() / "bin" / "pellago", m_temp.Path() / "config", m_temp.Path() / "dl") {
        m_folders.CreateFolders();
        Open();
        for (char name : std::string("tuabcdefx")) {
            if (name == 't' || name == 'u') {
                BTTaskCreateParameter p;
                p.m_strSource = u"/t/" + std::u16string(1, name) + u".torrent";
                p.m_strName = std::u16string(1, name);
                // Each torrent selects its single 100-byte file, so Finish reporting 100 bytes
                // done makes the whole selection complete.
                p.m_setSelectedFiles = {0};
                p.m_deqFileSizes = {100};
                m_manager->AddBittorrentTask(p, nullptr);
            } else {
                // The URL ends in the task's letter, which NameOf reads back from the URL's last
                // character.
                UrlTaskCreateParameter p = UrlParameter(u"http://h/" + std::u16string(1, name));
                if (name == 'x') p.m_strChecksum = "not a digest";
                m_manager->AddUrlTask(p);
            }
        }
    }
    // The manager is shut down before the members are destroyed. m_engine is declared before
    // m_manager, so the engine outlives the manager that holds a reference to it.
    ~QueueScript() { m_manager->Shutdown(); }

    // Runs one step: "start a b", "stop a", "done a", "fail a", "up a",
    // "down a", "top a", "bottom a", "max 2", "seeds 1", "restart". A
    // completion or failure is noticed by the next tick, which the step runs.
    void Run(const std::string& step) {
        // "max" and "seeds" take a number. Every other verb takes task letters, and only the first
        // character of each word is used.
        std::istringstream words(step);
        std::string verb;
        words >> verb;
        std::vector<CTask*> tasks;
        std::string arg;
        int number = 0;
        if (verb == "max" || verb == "seeds") words >> number;
        else while (words >> arg) tasks.push_back(Task(arg[0]));
        // The current limits are read first so that a "max" step keeps the seeding maximum, and a
        // "seeds" step keeps the download maximum.
        QueueLimits limits = m_manager->GetQueueLimits();
        if (verb == "start") m_manager->StartTasks(tasks);
        else if (verb == "stop") m_manager->StopTasks(tasks);
        else if (verb == "done") for (CTask* task : tasks) Finish(task, true);
        else if (verb == "fail") for (CTask* task : tasks) Finish(task, false);
        else if (verb == "up") Move(tasks, QueueMove::kUp);
        else if (verb == "down") Move(tasks, QueueMove::kDown);
        else if (verb == "top") Move(tasks, QueueMove::kTop);
        else if (verb == "bottom") Move(tasks, QueueMove::kBottom);
        else if (verb == "max") limits.m_nDownloads = number, m_manager->SetQueueLimits(limits);
        else if (verb == "seeds") limits.m_nSeeds = number, m_manager->SetQueueLimits(limits);
        else if (verb == "restart") Restart();
        else ADD_FAILURE() << "unknown step " << step;
        // Finish only changes the fake engine's state. The manager sees the end only on this tick,
        // which is when it frees the place and starts the next waiting task.
        if (verb == "done" || verb == "fail") m_manager->TickAll();
    }

    // The tasks with a live engine task, those waiting, and the whole list.
    std::string Running() const {
        std::string out;
        for (CTask* task : m_manager->GetAllTasks())
            if (task->m_hEngineTask != nullptr && task->IsRunning()) out += NameOf(task);
        return out;
    }
    // The letters come out in the manager's queue order, which is the order in which waiting tasks
    // will start.
    std::string Waiting() const {
        std::string out;
        for (CTask* task : m_manager->GetQueuedTasks()) out += NameOf(task);
        return out;
    }
    // The whole list in its current order, which only the move steps change.
    std::string Order() const {
        std::string out;
        for (CTask* task : m_manager->GetAllTasks()) out += NameOf(task);
        return out;
    }

    FakeEngine m_engine;

private:
    // On the first open m_limits holds the default {3, 5}. After a restart it holds the limits
    // read just before shutdown, which is why the maxima survive a restart.
    void Open() {
        m_manager = std::make_unique<TasksManager>(m_folders, m_engine);
        m_manager->Initialize();
        m_manager->SetQueueLimits(m_limits);
    }
    // The new manager is built over the same folders and the same engine, so anything that comes
    // back after the restart was written by Save.
    void Restart() {
        m_limits = m_manager->GetQueueLimits();
        m_manager->StopAll();
        m_manager->Save();
        m_manager->Shutdown();
        m_manager.reset();
        Open();
    }
    static char NameOf(CTask* task) {
        if (auto* url = dynamic_cast<CUrlTask*>(task)) return static_cast<char>(url->m_createParameter.m_strUrl.back());
        return static_cast<char>(static_cast<CBittorrentTask*>(task)->m_createParameter.m_strName[0]);
    }
    // Tasks are found by a linear search. An unknown letter records a test failure and yields
    // nullptr.
    CTask* Task(char name) const {
        for (CTask* task : m_manager->GetAllTasks())
            if (NameOf(task) == name) return task;
        ADD_FAILURE() << "no task " << name;
        return nullptr;
    }
    // Finish edits the fake engine task directly. The assertion returns early, and marks the test
    // failed, when the task has no engine task, for example when it is still waiting in the queue.
    void Finish(CTask* task, bool completed) {
        FakeEngine::Task* engineTask = m_engine.Find(task->m_hEngineTask);
        ASSERT_NE(engineTask, nullptr) << NameOf(task) << " is not running";
        // A failure sets the error state and an error code. A torrent completes by reporting its
        // one file as fully done while it keeps seeding, so it still holds a seeding place. A URL
        // download simply completes.
        if (!completed) {
            engineTask->m_nState = kTaskError;
            engineTask->m_nError = 10002003;
        } else if (engineTask->m_bTorrent) {
            engineTask->m_vecFileDone = {100};
            engineTask->m_nState = kTaskSeeding;
        } else {
            engineTask->m_nState = kTaskCompleted;
        }
    }
    // The whole list is passed as the shown rows, so these moves act on the full list, unlike the
    // category moves tested below.
    void Move(const std::vector<CTask*>& tasks, QueueMove how) {
        m_manager->MoveTasks(tasks, m_manager->GetAllTasks(), how);
    }

    TempFolder m_temp;
    AppFolders m_folders;
    QueueLimits m_limits{3, 5};
    std::unique_ptr<TasksManager> m_manager;
};

// Each expected value is a string of task letters. m_szOrder defaults to the creation order, so
// only the cases that move rows need to give it.
struct QueueCase {
    const char* m_szName;
    std::vector<std::string> m_steps;
    const char* m_szRunning;
    const char* m_szWaiting;
    const char* m_szOrder = "tuabcdefx";
};

// Trace of "a completion starts the next": with max 2, a and b run while c and d wait. After "done
// a" the tick frees a's place and c starts, because it comes first in list order, leaving "bc"
// running and "d" waiting.
TEST(TaskQueueTest, SequencesLeaveTheExpectedTasksRunningAndWaiting) {
    const QueueCase cases[] = {
        {"below the maximum all run", {"start a b"}, "ab", ""},
        {"beyond it the rest wait in list order", {"max 2", "start d c b a"}, "ab", "cd"},
        {"a completion starts the next", {"max 2", "start a b c d", "done a"}, "bc", "d"},
        {"a failure starts the next", {"max 2", "start a b c d", "fail b"}, "ac", "d"},
        {"a stop by hand starts the next", {"max 2", "start a b c", "stop a"}, "bc", ""},
        {"a task stopped by hand is not started again", {"max 2", "start a b c", "stop a", "done b", "done c"}, "", ""},
        {"a waiting task stopped by hand leaves the queue", {"max 1", "start a b c", "stop b", "done a"}, "c", ""},
        {"stopping several starts none of them", {"max 2", "start a b c d", "stop a b c"}, "d", ""},
        {"starting a running task changes nothing", {"max 1", "start a b", "start a"}, "a", "b"},
        {"a failed task started again waits its turn", {"max 1", "start a b", "fail a", "start a"}, "b", "a"},
        {"... and runs when a place frees", {"max 1", "start a b", "fail a", "start a", "done b"}, "a", ""},
        {"a task the engine refuses leaves the queue", {"max 1", "top x", "start x a b"}, "a", "b", "xtuabcdef"},
        {"moved to the top it starts next",
         {"max 1", "start a b c d", "top d", "done a"}, "d", "bc", "dtuabcefx"},
        {"moved to the bottom it starts last",
         {"max 1", "start a b c d", "bottom b", "done a"}, "c", "db", "tuacdefxb"},
        {"moved up and down one place",
         {"max 1", "start a b c d", "up c", "down b", "done a"}, "c", "db", "tuacdbefx"},
        {"a block moves up as a whole", {"up c d"}, "", "", "tuacdbefx"},
        {"the first row does not move up", {"up t", "top t"}, "", "", "tuabcdefx"},
        {"the last row does not move down", {"down x", "bottom x"}, "", "", "tuabcdefx"},
        {"a higher maximum starts waiting tasks at once", {"max 1", "start a b c d", "max 3"}, "abc", "d"},
        {"a lower maximum stops nothing", {"start a b c d e", "max 1"}, "abc", "de"},
        {"... and applies as tasks end", {"start a b c d e", "max 1", "done a", "done b"}, "c", "de"},
        {"... until one runs", {"start a b c d e", "max 1", "done a", "done b", "done c"}, "d", "e"},
        {"seeding torrents use the seeding places", {"max 1", "seeds 1", "start t u a", "done t"}, "tu", "a"},
        {"a torrent completing with the seeding places taken waits",
         {"max 1", "seeds 1", "start t u a", "done t", "done u"}, "ta", "u"},
        {"it seeds when a seeding place frees",
         {"max 1", "seeds 1", "start t u a", "done t", "done u", "stop t"}, "ua", ""},
        {"a restart runs the first in the queue's order",
         {"max 2", "start a b c d", "top c", "restart"}, "ca", "bd", "ctuabdefx"},
        {"a restart leaves stopped and finished tasks",
         {"max 2", "start a b c d e", "stop a", "done b", "fail c", "restart"}, "de", ""},
        {"a restart keeps the maxima", {"max 1", "start a b", "restart", "max 2"}, "ab", ""},
    };
    // Trace of the lower-maximum cases: the default max of 3 runs abc with de waiting. Lowering it
    // to 1 stops nothing, and ending a then b still leaves c alone, within the limit. Only after c
    // ends does d start.
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.m_szName);
        // A fresh script is built for every case, so no state carries over between cases.
        QueueScript script;
        for (const std::string& step : c.m_steps) script.Run(step);
        EXPECT_EQ(script.Running(), c.m_szRunning);
        EXPECT_EQ(script.Waiting(), c.m_szWaiting);
        EXPECT_EQ(script.Order(), c.m_szOrder);
    }
}

// A category shows part of the list: the chosen rows trade places with the
// shown ones only, and the others stay where they were.
TEST(TaskQueueTest, MovesAmongACategorysRows) {
    // Six bare URL tasks are owned by the vector. t[i] stands for the letter 'a' + i.
    CTask* t[6] = {};
    std::vector<std::unique_ptr<CUrlTask>> owned;
    for (CTask*& task : t) task = owned.emplace_back(std::make_unique<CUrlTask>()).get();
    // Task pointers are mapped back to letters by their position in t.
    auto names = [&](const std::vector<CTask*>& tasks) {
        std::string out;
        for (CTask* task : tasks) out += static_cast<char>('a' + (std::find(t, t + 6, task) - t));
        return out;
    };
    // Letters are turned into task pointers; an empty string gives an empty vector.
    auto of = [&](const std::string& letters) {
        std::vector<CTask*> tasks;
        for (char c : letters) tasks.push_back(t[c - 'a']);
        return tasks;
    };
    // Only the slots that shown rows occupy are rearranged. For shown "bdf", chosen "f" and kTop,
    // the shown order becomes f b d in slots 1, 3 and 5, giving "afcbed", while a, c and e keep
    // their slots.
    const struct {
        const char* shown;
        const char* chosen;
        QueueMove how;
        const char* after;  // the whole list
        bool moves;
    } cases[] = {
        {"bdf", "f", QueueMove::kUp, "abcfed", true},
        {"bdf", "f", QueueMove::kTop, "afcbed", true},
        {"bdf", "b", QueueMove::kDown, "adcbef", true},
        {"bdf", "b", QueueMove::kBottom, "adcfeb", true},
        {"bdf", "df", QueueMove::kUp, "adcfeb", true},
        {"bdf", "bd", QueueMove::kUp, "abcdef", false},
        {"bdf", "bf", QueueMove::kTop, "abcfed", true},
        {"bdf", "df", QueueMove::kBottom, "abcdef", false},
        {"bdf", "a", QueueMove::kTop, "abcdef", false},  // not shown: nothing moves
        {"abcdef", "ce", QueueMove::kDown, "abdcfe", true},
        {"", "", QueueMove::kUp, "abcdef", false},
    };
    // In every case the expected flag is true exactly when the expected list differs from
    // "abcdef".
    for (const auto& c : cases) {
        // The trace label shows the move as its underlying integer value.
        SCOPED_TRACE(std::string(c.shown) + " " + c.chosen + " " + std::to_string(static_cast<int>(c.how)));
        EXPECT_EQ(names(MoveAmongShown(of("abcdef"), of(c.shown), of(c.chosen), c.how)), c.after);
        EXPECT_EQ(CanMoveAmongShown(of(c.shown), of(c.chosen), c.how), c.moves);
    }
}

// The real engine: five downloads from nginx at a slow rate, at most two
// at a time. Every tick finds no more than two engine tasks that have not
// ended, and at the end every file is whole.
TEST(TaskQueueTest, RealEngineRunsFiveDownloadsTwoAtATime) {
    pellago::test::TempDir www;
    // Each file is 192 KiB. At the 96k rate set below, each download takes about two seconds,
    // which keeps two downloads alive at once for long enough to be observed.
    const int64_t size = 192 * 1024;
    for (int i = 0; i < 5; ++i) pellago::test::WriteRandomFile(www.File("f" + std::to_string(i)), size, 40 + i);
    // About two seconds a file: the queue, not a race, decides who runs.
    pellago::test::NginxServer server(www.Path(), "limit_rate 96k;");
    // Without nginx the test is skipped, not failed.
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";

    TempFolder temp;
    AppFolders folders(temp.Path() / "bin" / "pellago", temp.Path() / "config", temp.Path() / "dl");
    folders.CreateFolders();
    // Unlike the script, this manager is given no engine. Its tasks' handles are the ones that
    // live queries through DefaultEngine.
    TasksManager manager(folders);
    manager.Initialize();
    // The first figure is 2, the download limit that the checks below expect.
    manager.SetQueueLimits({2, 1});
    std::vector<CTask*> tasks;
    for (int i = 0; i < 5; ++i) {
        UrlTaskCreateParameter p = UrlParameter(Utf8ToUtf16(server.Url("/f" + std::to_string(i))));
        p.m_strSaveFolder = PathToUtf16(temp.Path() / "dl");
        // One connection per file keeps each download a single stream under the rate limit.
        p.m_nConnections = 1;
        tasks.push_back(manager.AddUrlTask(p));
    }
    // All five are started at once: the queue should run two and hold three, as checked right
    // after.
    manager.StartTasks(tasks);

    // Waiting tasks have no engine task and are skipped. An engine task counts as live until it is
    // completed, failed or stopped.
    auto live = [&] {
        int count = 0;
        for (CTask* task : tasks) {
            if (task->m_hEngineTask == nullptr) continue;
            int state = DefaultEngine().TaskGetState(task->m_hEngineTask);
            if (state != kTaskCompleted && state != kTaskError && state != kTaskStopped) ++count;
        }
        return count;
    };
    auto allDone = [&] {
        for (CTask* task : tasks)
            if (!task->IsCompleted()) return false;
        return true;
    };
    int most = live();
    EXPECT_EQ(most, 2);
    EXPECT_EQ(manager.GetQueuedTasks().size(), 3u);
    // Ten minutes at most, in steps of a tick.
    for (int i = 0; i < 2400 && !allDone(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // Each tick lets the manager notice finished downloads and start waiting ones.
        manager.TickAll();
        most = std::max(most, live());
        // The test stops at the first tick that finds more than two live downloads.
        ASSERT_LE(live(), 2);
        for (CTask* task : tasks) ASSERT_NE(task->GetState(), kTaskError) << task->GetErrorCode();
    }
    ASSERT_TRUE(allDone());
    // The peak must be exactly two: the limit was reached but never exceeded.
    EXPECT_EQ(most, 2);
    EXPECT_TRUE(manager.GetQueuedTasks().empty());
    // Each downloaded file must have the same SHA-256 as its source in the served folder.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(pellago::test::Sha256OfFile((temp.Path() / "dl" / ("f" + std::to_string(i))).string()),
                  pellago::test::Sha256OfFile(www.File("f" + std::to_string(i))));
    // Downloads are stopped and the manager shut down before the temporary folders and the server
    // are destroyed.
    manager.StopAll();
    manager.Shutdown();
}

}  // namespace
}  // namespace pellago
