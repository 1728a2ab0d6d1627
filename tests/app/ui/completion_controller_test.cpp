// The completion controller alone, over the scriptable engine and a real
// task list: one countdown at a time and a new one after a cancel, and a
// task that finishes while a torrent dialog is open. No session bus here:
// announcements use the corner window.
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "../model/model_test_support.h"
#include "model/app_folders.h"
#include "model/tasks_manager.h"
#include "model/text_convert.h"
#include "ui/completion_controller.h"
#include "ui/qt_text.h"
#include "ui/language_table.h"
#include "ui/shutdown_dialog.h"
#include "ui/task_complete_dialog.h"

using namespace pellago;
using namespace pellago::testing;

namespace {

// What the window would do for a downloaded .torrent; `m_fnInDialog` runs
// while "the dialog is open".
struct DialogLog : CompletionDialogs {
    QStringList m_opened;
    std::function<void()> m_fnInDialog;
    bool ShowTorrentDialog(const QString& torrentPath) override {
        m_opened << torrentPath;
        if (m_fnInDialog) std::exchange(m_fnInDialog, nullptr)();
        return false;
    }
    void AddMagnetTorrent(const QString& torrentPath) override { m_opened << u"magnet:"_qs + torrentPath; }
    bool ShowMetalinkDialog(const QString& metalinkPath) override {
        m_opened << u"metalink:"_qs + metalinkPath;
        return false;
    }
};

struct Fixture {
    TempFolder m_temp;
    FakeEngine m_engine;
    AppFolders m_folders{m_temp.Path() / "bin" / "pellago", m_temp.Path() / "config", m_temp.Path() / "dl"};
    LanguageTable m_texts;
    TasksManager m_tasks{m_folders, m_engine};
    DialogLog m_dialogs;
    CompletionController m_controller{m_tasks, m_texts, m_dialogs};
    int m_nPowerOffs = 0;

    Fixture() {
        m_folders.CreateFolders();
        m_controller.SetShutdownComputer([this] { ++m_nPowerOffs; });
    }
    CTask* AddRunning(const std::u16string& name) {
        UrlTaskCreateParameter parameter = UrlParameter(u"http://127.0.0.1/" + name);
        parameter.m_strSaveFolder = PathToUtf16(m_temp.Path() / "dl");
        CTask* task = m_tasks.AddUrlTask(parameter);
        task->Start(0);
        m_engine.Last().m_strFileName = name;
        return task;
    }
    // The engine finishes the task; the window's next tick sees it.
    void Finish(CTask* task) {
        m_engine.Find(task->m_hEngineTask)->m_nState = kTaskCompleted;
        m_tasks.TickAll();
    }
};

}  // namespace

class CompletionControllerTest : public QObject {
    Q_OBJECT
private slots:
    void OneCountdownAtATimeAndANewOneAfterCancel() {
        Fixture f;
        QSignalSpy handled(&f.m_controller, &CompletionController::taskHandled);
        f.m_controller.SetShutdownWhenDone(true);
        CTask* first = f.AddRunning(u"a.bin");
        CTask* second = f.AddRunning(u"b.bin");
        f.Finish(first);
        f.m_controller.HandleCompletedTasks();
        QCOMPARE(f.m_controller.CompletionWindows().size(), size_t{1});
        QVERIFY(f.m_controller.ShutdownCountdown() == nullptr);  // the other still downloads

        f.Finish(second);
        f.m_controller.HandleCompletedTasks();
        QPointer<CShutdownDlg> countdown = f.m_controller.ShutdownCountdown();
        QVERIFY(countdown != nullptr && countdown->isVisible());
        QCOMPARE(handled.size(), 2);

        // Another finishes while it counts: still the one countdown, so the
        // computer is asked to switch off once.
        f.Finish(f.AddRunning(u"c.bin"));
        f.m_controller.HandleCompletedTasks();
        QCOMPARE(f.m_controller.ShutdownCountdown(), countdown.data());
        QCOMPARE(f.m_controller.CompletionWindows().size(), size_t{3});

        // Cancelled, the mode stays on: the next task to finish counts down again.
        countdown->CancelButton()->click();
        QTRY_VERIFY(countdown.isNull());
        QVERIFY(f.m_controller.ShutdownCountdown() == nullptr);
        f.Finish(f.AddRunning(u"d.bin"));
        f.m_controller.HandleCompletedTasks();
        QVERIFY(f.m_controller.ShutdownCountdown() != nullptr);
        f.m_controller.ShutdownCountdown()->CancelButton()->click();
        QTRY_VERIFY(f.m_controller.ShutdownCountdown() == nullptr);

        // Switched off: finished tasks are announced, nothing counts down.
        f.m_controller.SetShutdownWhenDone(false);
        f.Finish(f.AddRunning(u"e.bin"));
        f.m_controller.HandleCompletedTasks();
        QVERIFY(f.m_controller.ShutdownCountdown() == nullptr);
        QCOMPARE(handled.size(), 5);
        QCOMPARE(f.m_nPowerOffs, 0);
    }

    void TaskFinishingWhileTheTorrentDialogIsOpenIsAnnouncedAfterIt() {
        Fixture f;
        QSignalSpy handled(&f.m_controller, &CompletionController::taskHandled);
        CTask* torrent = f.AddRunning(u"debian.torrent");
        CTask* other = f.AddRunning(u"notes.txt");
        int windowsInDialog = -1;
        f.m_dialogs.m_fnInDialog = [&] {
            // The window's timer ticks on under the modal dialog.
            f.Finish(other);
            f.m_controller.HandleCompletedTasks();
            windowsInDialog = static_cast<int>(f.m_controller.CompletionWindows().size());
        };
        f.Finish(torrent);
        f.m_controller.HandleCompletedTasks();
        QCOMPARE(f.m_dialogs.m_opened, QStringList{ToQString(torrent->GetFullPath())});
        QCOMPARE(windowsInDialog, 0);
        QCOMPARE(handled.size(), 1);
        QCOMPARE(handled.at(0).at(0).value<CTask*>(), torrent);

        f.m_controller.HandleCompletedTasks();  // the tick after the dialog
        std::vector<CTaskCompleteDlg*> windows = f.m_controller.CompletionWindows();
        QCOMPARE(windows.size(), size_t{1});
        QCOMPARE(windows[0]->NameText(), u"notes.txt"_qs);
        QCOMPARE(handled.size(), 2);
        f.m_controller.HandleCompletedTasks();  // once each
        QCOMPARE(f.m_controller.CompletionWindows().size(), size_t{1});
        QCOMPARE(f.m_dialogs.m_opened.size(), 1);
    }

    void DownloadedTorrentAndMetalinkFilesOpenTheirDialogs() {
        const struct {
            const char16_t* name;
            const char16_t* dialog;  // "": announced in a window instead
        } cases[] = {
            {u"debian.torrent", u""}, {u"set.meta4", u"metalink:"}, {u"OLD.METALINK", u"metalink:"},
            {u"x.TORRENT", nullptr}, {u"meta4", nullptr}, {u"a.meta4.txt", nullptr},
        };
        for (const auto& c : cases) {
            Fixture f;
            CTask* task = f.AddRunning(c.name);
            f.Finish(task);
            f.m_controller.HandleCompletedTasks();
            const QString path = ToQString(task->GetFullPath());
            QStringList expected;
            if (c.dialog != nullptr) expected << QString::fromUtf16(c.dialog) + path;
            QVERIFY2(f.m_dialogs.m_opened == expected, qPrintable(QString::fromUtf16(c.name)));
            QCOMPARE(f.m_controller.CompletionWindows().size(), size_t{c.dialog == nullptr ? 1u : 0u});
        }
    }
};

QTEST_MAIN(CompletionControllerTest)
#include "completion_controller_test.moc"
