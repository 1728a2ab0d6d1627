// What happens when downloads finish: the corner window and its timing,
// the shutdown countdown, a finished magnet link becoming a torrent
// download, a downloaded .torrent opening the torrent dialog, and Shutdown
// When Done waiting for the last task, with real downloads from nginx.
// There is no session bus here, so announcements use the corner window.
#include <QAction>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include <signal.h>

#include <sstream>

#include "model/file_util.h"
#include "support/daemon.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "ui/create_bt_task_dialog.h"
#include "ui/save_folder_edit.h"
#include "ui/shutdown_dialog.h"
#include "ui/task_complete_dialog.h"
#include "ui/torrent_file_list.h"
#include "ui_test_support.h"

using namespace pellago;
using namespace pellago::testing;

namespace {

// Two minutes for each wait on a real download or dialog. QTest::qWaitFor keeps processing events
// while it waits, so the frame's timer keeps ticking.
constexpr int kDownloadWaitMs = 120000;

// A main window over the real engine.
struct RealFixture {
    // Declared first so it is destroyed last, after the frame and the task list that use its
    // folders.
    TempFolder m_temp;
    AppFolders m_folders{m_temp.Path() / "bin" / "pellago", m_temp.Path() / "config", m_temp.Path() / "dl"};
    ApplicationOption m_option{PathToUtf16(m_temp.Path() / "dl")};
    LanguageTable m_texts;
    // Members are built in declaration order: m_tasks needs m_folders, and the frame's context is
    // built from m_tasks, m_option, m_folders and m_texts, so all of them must come before
    // m_frame.
    TasksManager m_tasks{m_folders, DefaultEngine()};
    CMainFrame m_frame{MainFrameContext{m_tasks, m_option, m_folders, m_texts, DefaultEngine()}};

    RealFixture() {
        CopyLanguageFiles(m_folders.LanguageFolder());
        m_folders.CreateFolders();
        m_frame.Create(true);
    }
    // The task is created through the frame's CreateUrlTask, not the task list. The save folder is
    // passed twice: as UTF-16 in the parameter and as a QString.
    CTask* Download(const std::string& url) {
        UrlTaskCreateParameter parameter;
        parameter.m_strUrl = Utf8ToUtf16(url);
        parameter.m_strSaveFolder = PathToUtf16(m_temp.Path() / "dl");
        return m_frame.CreateUrlTask(parameter, ToQString(parameter.m_strSaveFolder));
    }
};

// Any dialog opened from the timer would wait for a person; this one
// closes it and says so, while it lives.
class NoDialogWatch {
public:
    // Polls every 10 ms. A QDialog found as the active modal widget is rejected and remembered, so
    // a test can check Opened() instead of hanging on a dialog nobody answers. Modal widgets that
    // are not QDialogs are left alone.
    NoDialogWatch() {
        m_poll.setInterval(10);
        // m_poll is a member, so the connection dies with the watch and the captured this is never
        // used after it.
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                m_bOpened = true;
                dialog->reject();
            }
        });
        m_poll.start();
    }
    bool Opened() const { return m_bOpened; }

private:
    QTimer m_poll;
    bool m_bOpened = false;
};

// Stops nginx's worker (the master's child) until released: connections
// are accepted by the system and then wait for an answer.
class WorkerHold {
public:
    // pgrep -P lists the master's direct children. Each one is sent SIGSTOP and is recorded only
    // if the signal was delivered, so Release continues exactly those. If pgrep finds no children,
    // nothing is held and Held() is false.
    explicit WorkerHold(pid_t master) {
        std::string children;
        pellago::test::RunCommand({"pgrep", "-P", std::to_string(master)}, &children);
        std::istringstream ids(children);
        for (pid_t pid = 0; ids >> pid;)
            if (::kill(pid, SIGSTOP) == 0) m_vecStopped.push_back(pid);
    }
    // Continuing the workers here also covers a failed QVERIFY that leaves the test early, so
    // nginx is not left stopped.
    ~WorkerHold() { Release(); }
    bool Held() const { return !m_vecStopped.empty(); }
    // Clearing the list makes a second Release, such as the destructor's after an explicit call,
    // do nothing.
    void Release() {
        for (pid_t pid : m_vecStopped) ::kill(pid, SIGCONT);
        m_vecStopped.clear();
    }

private:
    std::vector<pid_t> m_vecStopped;
};

}  // namespace

// A QObject, so it can be the target of the file: URL handler, which is invoked by the slot name
// "OpenUrl".
class CompletionTest : public QObject {
    Q_OBJECT
public slots:
    // Receives QDesktopServices::openUrl calls for file: URLs once init registers it. It records
    // the local path instead of launching anything.
    void OpenUrl(const QUrl& url) { m_opened << url.toLocalFile(); }

private:
    // Local paths opened through the handler, in order. init clears them before each test.
    QStringList m_opened;

private slots:
    void init() {
        m_opened.clear();
        QDesktopServices::setUrlHandler(u"file"_qs, this, "OpenUrl");
        // English is chosen for each test, since the tests compare against English texts. LC_ALL
        // and LC_MESSAGES are cleared because either would take precedence over LANG.
        qputenv("LANG", "en_US.UTF-8");
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
    }
    void cleanup() { QDesktopServices::unsetUrlHandler(u"file"_qs); }

    // --- the corner window ---

    void CornerWindowStaysWhileReadAndClosesAfterFiveSeconds() {
        LanguageTable texts;
        // The path and name contain markup characters, so the check below can see whether the
        // label shows them literally.
        CompletedTaskInfo info{u"/srv/dl/<b>report</b>.pdf"_qs, u"/srv/dl"_qs, u"<b>report</b>.pdf"_qs, false};
        QPointer<CTaskCompleteDlg> window = new CTaskCompleteDlg(texts, info);
        qint64 now = 0;
        QPoint cursor(0, 0);
        // With the clock and the cursor injected, each OnTimer call sees the time and pointer
        // position set by the table, not real ones.
        window->SetClock([&] { return now; });
        window->SetCursorSource([&] { return cursor; });
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The available area is the screen without panels; the window's outer frame must end at
        // its bottom-right corner.
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(window->frameGeometry().bottomRight(), area.bottomRight());
        QVERIFY(window->windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(window->windowTitle(), u"Download Complete"_qs);
        // The server's name is text, not markup.
        QCOMPARE(window->findChild<QLabel*>(u"name"_qs)->textFormat(), Qt::PlainText);
        QCOMPARE(window->NameText(), info.m_strName);

        struct Tick {
            qint64 m_nNow;
            bool m_bMouseOver;
            bool m_bOpen;
        };
        // Before 5000 ms the window stays even with the mouse away. From 5000 ms on it stays while
        // the cursor is over its centre, even at 60000 ms. At 60001 ms, with the cursor at the
        // area's top-left corner, it closes.
        const Tick ticks[] = {
            {1000, false, true},  // too early, even with the mouse away
            {4999, false, true},
            {5000, true, true},   // being read
            {60000, true, true},  // however long
            {60001, false, false},
        };
        for (const Tick& tick : ticks) {
            now = tick.m_nNow;
            cursor = tick.m_bMouseOver ? window->frameGeometry().center() : area.topLeft();
            window->OnTimer();
            QCOMPARE(window->isVisible(), tick.m_bOpen);
        }
        // QTRY_VERIFY keeps processing events until the QPointer clears, which allows for a
        // deletion deferred to the event loop.
        QTRY_VERIFY(window.isNull());  // and it deletes itself
    }

    void CornerWindowButtonsOpenAndStay() {
        LanguageTable texts;
        CompletedTaskInfo file{u"/srv/dl/report.pdf"_qs, u"/srv/dl"_qs, u"report.pdf"_qs, false};
        CTaskCompleteDlg fileWindow(texts, file);
        fileWindow.show();
        QVERIFY(fileWindow.OpenFileButton()->isEnabled());
        // As the default button, Open File is what Return presses.
        QVERIFY(fileWindow.OpenFileButton()->isDefault());
        fileWindow.OpenFileButton()->click();
        fileWindow.OpenFolderButton()->click();  // no file manager on this bus: its folder opens
        QCOMPARE(m_opened, (QStringList{u"/srv/dl/report.pdf"_qs, u"/srv/dl"_qs}));
        // Neither button closes the window.
        QVERIFY(fileWindow.isVisible());

        // A torrent names a folder, so Open File is disabled and only the folder can be opened.
        CompletedTaskInfo torrent{u"/srv/dl/album/"_qs, u"/srv/dl/album"_qs, u"album"_qs, true};
        CTaskCompleteDlg torrentWindow(texts, torrent);
        torrentWindow.show();
        QVERIFY(!torrentWindow.OpenFileButton()->isEnabled());
        torrentWindow.OpenFolderButton()->click();
        QCOMPARE(m_opened.last(), u"/srv/dl/album"_qs);
        QVERIFY(torrentWindow.isVisible());
    }

    // --- the countdown ---

    void CountdownSwitchesOffOnceOnTheTickThatShowsZero() {
        LanguageTable texts;
        int calls = 0;
        // The callback stands in for switching the computer off and counts how often it is called.
        QPointer<CShutdownDlg> countdown = new CShutdownDlg(texts, [&] { ++calls; });
        countdown->show();
        QCOMPARE(countdown->SecondsText(), u"10"_qs);
        QCOMPARE(countdown->windowTitle(), u"Shut Down Computer"_qs);
        // The window starts at 10. Ticks one to nine show 9 down to 1 and make no call.
        for (int shown = 9; shown >= 1; --shown) {
            countdown->OnTimer();
            QCOMPARE(countdown->SecondsText(), QString::number(shown));
            QCOMPARE(calls, 0);
        }
        // The tenth tick shows 0 and makes the single call. Counting then stops, so the eleventh
        // tick adds nothing.
        countdown->OnTimer();
        QCOMPARE(countdown->SecondsText(), u"0"_qs);
        QCOMPARE(calls, 1);
        QVERIFY(!countdown->IsCounting());
        countdown->OnTimer();
        QCOMPARE(calls, 1);
        // Refused or not, nothing is said: the window stays, showing 0.
        QVERIFY(countdown->isVisible());
        // Deleted here because, at 0, the window neither closes nor deletes itself.
        delete countdown.data();

        // Cancelled after one tick, this window goes away and calls stays at 1 from the first
        // window.
        QPointer<CShutdownDlg> cancelled = new CShutdownDlg(texts, [&] { ++calls; });
        cancelled->show();
        cancelled->OnTimer();
        cancelled->CancelButton()->click();
        QTRY_VERIFY(cancelled.isNull());
        QCOMPARE(calls, 1);
    }

    // --- the main window, over the scriptable engine ---

    void FinishedMagnetLinkBecomesATorrentDownloadWithoutAsking() {
        UiFixture f;
        f.m_frame.Create(true);
        const std::filesystem::path dl = f.m_temp.Path() / "dl";
        const QString videos = ToQString(PathToUtf16(f.m_temp.Path() / "videos"));
        // The default folder differs from the magnet task's dl folder, so the check below can tell
        // which one the new torrent task takes.
        f.m_option.m_strDefaultSaveFolder = ToU16String(videos);
        UrlTaskCreateParameter parameter = UrlParameter(u"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
        parameter.m_strSaveFolder = PathToUtf16(dl);
        CUrlTask* magnet = f.m_tasks.AddUrlTask(parameter);
        magnet->Start(0);
        // The engine fetched the metadata and wrote the .torrent.
        std::filesystem::create_directories(dl);
        WriteWholeFile(dl / "ubuntu.torrent", "d4:infod4:name10:ubuntu.isoee", FileAccess::kShared);
        // The scriptable engine reports a single file of 5000 bytes for this .torrent. The magnet
        // task's file is then named after the .torrent and the task is marked completed, so the
        // next OnTimer sees a finished magnet.
        f.m_engine.m_mapTorrents[PathToUtf16(dl / "ubuntu.torrent")] =
            FakeEngine::Torrent{u"ubuntu-24.04.iso", {{u"ubuntu-24.04.iso", 5000}}};
        f.EngineTaskOf(magnet).m_strFileName = u"ubuntu.torrent";
        f.EngineTaskOf(magnet).m_nState = kTaskCompleted;

        // Any dialog during the tick would mean the user was asked. The watch closes it and
        // records that it opened.
        NoDialogWatch watch;
        f.m_frame.OnTimer();
        QVERIFY(!watch.Opened());
        QVERIFY(f.m_frame.CompletionWindows().empty());
        QCOMPARE(f.m_tasks.GetAllTasks().size(), size_t{2});
        auto* torrent = static_cast<CBittorrentTask*>(f.m_tasks.GetAllTasks().back());
        QCOMPARE(torrent->m_nType, kTaskTypeBittorrent);
        const BTTaskCreateParameter& p = torrent->m_createParameter;
        // The name is the torrent's name without ".iso": "ubuntu-24.04.iso" becomes
        // "ubuntu-24.04". The one file, index 0, is selected.
        QCOMPARE(ToQString(p.m_strName), u"ubuntu-24.04"_qs);
        QCOMPARE(ToQString(p.m_strSaveFolder), videos);  // the default folder, not the magnet task's
        QCOMPARE(p.m_setSelectedFiles, std::set<int>{0});
        // The source is a copy in the torrent folder, not the .torrent left in dl.
        QCOMPARE(p.m_strSource, PathToUtf16(f.m_folders.TorrentFolder() / "ubuntu.torrent"));
        QVERIFY(torrent->IsRunning());
        // Handled once: the next tick adds nothing.
        f.m_frame.OnTimer();
        QCOMPARE(f.m_tasks.GetAllTasks().size(), size_t{2});
    }

    void FinishedTorrentIsAnnouncedWithoutOpenFile() {
        UiFixture f;
        f.m_frame.Create(true);
        BTTaskCreateParameter parameter;
        // The source file does not exist; the scriptable engine supplies the task's state instead.
        parameter.m_strSource = u"/nowhere/x.torrent";
        parameter.m_strSaveFolder = PathToUtf16(f.m_temp.Path() / "dl");
        parameter.m_strName = u"album";
        parameter.m_setSelectedFiles = {0};
        parameter.m_deqFileSizes = {10};
        CBittorrentTask* task = f.m_tasks.AddBittorrentTask(parameter, nullptr);
        task->Start(0);
        f.EngineTaskOf(task).m_strBtName = u"album";
        f.EngineTaskOf(task).m_vecFileDone = {10};
        // The state is seeding, not completed, yet the task is still announced below as finished.
        f.EngineTaskOf(task).m_nState = kTaskSeeding;
        f.m_frame.OnTimer();  // the files' progress is read,
        f.m_frame.OnTimer();  // then the completion seen and handled
        std::vector<CTaskCompleteDlg*> windows = f.m_frame.CompletionWindows();
        QCOMPARE(windows.size(), size_t{1});
        QCOMPARE(windows[0]->NameText(), u"album"_qs);
        QVERIFY(!windows[0]->OpenFileButton()->isEnabled());
        windows[0]->OpenFolderButton()->click();
        // Open Folder opens the save folder joined with the torrent's name.
        QCOMPARE(m_opened, QStringList{ToQString(PathToUtf16(f.m_temp.Path() / "dl" / "album"))});
    }

    // --- real downloads ---

    void CapitalTorrentExtensionIsAnOrdinaryFile() {
        pellago::test::TempDir www;
        // With the extension in capitals the file is an ordinary download. It gets a corner
        // window, no dialog and no second task.
        pellago::test::WriteRandomFile(www.File("Linux.TORRENT"), 4096, 3);
        pellago::test::NginxServer server(www.Path());
        if (!server.Ok()) QSKIP("nginx did not start");
        RealFixture f;
        NoDialogWatch watch;
        CTask* task = f.Download(server.Url("/Linux.TORRENT"));
        QVERIFY(QTest::qWaitFor([&] { return !f.m_frame.CompletionWindows().empty(); }, kDownloadWaitMs));
        QCOMPARE(f.m_frame.CompletionWindows().front()->NameText(), u"Linux.TORRENT"_qs);
        QVERIFY(task->IsCompleted());
        QVERIFY(!watch.Opened());
        QCOMPARE(f.m_tasks.GetAllTasks().size(), size_t{1});
    }

    void DownloadedTorrentOpensTheTorrentDialog() {
        pellago::test::TempDir www;
        // Not a torrent the engine can read: the dialog opens with no files.
        pellago::test::WriteRandomFile(www.File("debian.torrent"), 2048, 5);
        pellago::test::WriteRandomFile(www.File("fedora.torrent"), 2048, 6);
        pellago::test::NginxServer server(www.Path());
        if (!server.Ok()) QSKIP("nginx did not start");
        RealFixture f;
        const QString music = ToQString(PathToUtf16(f.m_temp.Path() / "music"));

        int files = -1;
        QString folder;
        // The handler records what the dialog shows and then cancels it. files stays -1 until the
        // handler has run, and the wait below polls for that.
        WhenModal<CCreateBTTaskDlg>([&](CCreateBTTaskDlg* dialog) {
            files = dialog->FileList().topLevelItemCount();
            folder = dialog->SaveFolder();
            dialog->reject();
        });
        f.Download(server.Url("/debian.torrent"));
        QVERIFY(QTest::qWaitFor([&] { return files >= 0; }, kDownloadWaitMs));
        QCOMPARE(files, 0);
        // The dialog offers the default save folder.
        QCOMPARE(folder, ToQString(f.m_option.m_strDefaultSaveFolder));
        QCOMPARE(f.m_tasks.GetAllTasks().size(), size_t{1});  // cancelled: no torrent task
        QVERIFY(f.m_frame.CompletionWindows().empty());  // and no announcement

        bool confirmed = false;
        // This dialog gets a new folder and is confirmed. The three tasks awaited are the two
        // .torrent downloads plus the new torrent task.
        WhenModal<CCreateBTTaskDlg>([&](CCreateBTTaskDlg* dialog) {
            dialog->FolderEdit().Edit()->setText(music);
            confirmed = true;
            dialog->accept();
        });
        f.Download(server.Url("/fedora.torrent"));
        QVERIFY(QTest::qWaitFor([&] { return f.m_tasks.GetAllTasks().size() == 3; }, kDownloadWaitMs));
        QVERIFY(confirmed);
        auto* torrent = static_cast<CBittorrentTask*>(f.m_tasks.GetAllTasks().back());
        QCOMPARE(torrent->m_nType, kTaskTypeBittorrent);
        // The dialog had no files to list, so none are selected.
        QVERIFY(torrent->m_createParameter.m_setSelectedFiles.empty());
        QCOMPARE(ToQString(torrent->m_createParameter.m_strSaveFolder), music);
        // Confirming with a new folder also makes it the default.
        QCOMPARE(ToQString(f.m_option.m_strDefaultSaveFolder), music);
        const std::filesystem::path copy = f.m_folders.TorrentFolder() / "fedora.torrent";
        QCOMPARE(torrent->m_createParameter.m_strSource, PathToUtf16(copy));
        // The source is a byte-for-byte copy of the downloaded .torrent, placed in the torrent
        // folder.
        QCOMPARE(pellago::test::Sha256OfFile(copy.string()), pellago::test::Sha256OfFile(www.File("fedora.torrent")));
    }

    void ShutdownWhenDoneWaitsForTheLastActiveTask() {
        pellago::test::TempDir www;
        pellago::test::WriteRandomFile(www.File("small.txt"), 100, 7);
        pellago::test::WriteRandomFile(www.File("large.iso"), 4 * 1024 * 1024, 8);
        // Two servers, so one can be stopped while the other keeps answering.
        pellago::test::NginxServer smallServer(www.Path());
        pellago::test::NginxServer largeServer(www.Path());
        if (!smallServer.Ok() || !largeServer.Ok()) QSKIP("nginx did not start");
        RealFixture f;
        int powerOffs = 0;
        f.m_frame.SetShutdownComputer([&] { ++powerOffs; });
        f.m_frame.Action("shutdownWhenDone")->trigger();
        QVERIFY(f.m_frame.Action("shutdownWhenDone")->isChecked());

        // The large file's server is held: its connections are made and
        // then wait, so that download is surely running when the small one
        // is done, however slow the machine.
        WorkerHold hold(largeServer.Pid());
        QVERIFY(hold.Held());
        CTask* large = f.Download(largeServer.Url("/large.iso"));
        QVERIFY(QTest::qWaitFor([&] { return large->IsRunning(); }, kDownloadWaitMs));
        CTask* small = f.Download(smallServer.Url("/small.txt"));
        // The small file finishes first and gets one corner window. There is no countdown yet,
        // because the large task still runs.
        QVERIFY(QTest::qWaitFor([&] { return f.m_frame.CompletionWindows().size() == 1; }, kDownloadWaitMs));
        QVERIFY(small->IsCompleted());
        QVERIFY(large->IsRunning() && !large->IsCompleted());
        QVERIFY(f.m_frame.ShutdownCountdown() == nullptr);

        // Once released, the large download completes. Only then does the countdown appear, with
        // both tasks announced.
        hold.Release();
        QVERIFY(QTest::qWaitFor([&] { return f.m_frame.ShutdownCountdown() != nullptr; }, kDownloadWaitMs));
        QVERIFY(large->IsCompleted());
        QCOMPARE(f.m_frame.CompletionWindows().size(), size_t{2});
        QCOMPARE(powerOffs, 0);  // counting down
        // The timeout allows for the countdown's ten ticks from 10 to 0 before the single call.
        QTRY_COMPARE_WITH_TIMEOUT(powerOffs, 1, 60000);
        QCOMPARE(f.m_frame.ShutdownCountdown()->SecondsText(), u"0"_qs);
        // Shutdown When Done stays checked after the countdown has fired.
        QVERIFY(f.m_frame.Action("shutdownWhenDone")->isChecked());
    }
};

// QTEST_MAIN provides main with an application object, which the widgets, the timers and the
// QDesktopServices handler all need.
QTEST_MAIN(CompletionTest)
#include "completion_test.moc"
