// The task list model redraws only rows whose values changed.
#include <QSignalSpy>
#include <QTest>

#include "ui/task_formats.h"
#include "ui/task_list_model.h"
#include "ui_test_support.h"

using namespace pellago;
using namespace pellago::testing;

class TaskListModelTest : public QObject {
    Q_OBJECT
private slots:
    void TickWithNothingChangedSignalsNoRow() {
        UiFixture f;
        f.AddRunning(u"a.iso");
        f.AddCompleted(u"b.zip");
        f.AddStopped(u"c.mp3");
        TaskListModel model;
        QCOMPARE(model.Refresh(f.m_tasks.GetAllTasks()), 3);
        QSignalSpy spy(&model, &QAbstractItemModel::dataChanged);
        for (int tick = 0; tick < 3; ++tick) QCOMPARE(model.Refresh(f.m_tasks.GetAllTasks()), 0);
        QCOMPARE(spy.count(), 0);
    }

    void OnlyTheChangedRowIsSignalled() {
        UiFixture f;
        f.AddRunning(u"a.iso");
        CUrlTask* second = f.AddRunning(u"b.iso");
        f.AddRunning(u"c.iso");
        TaskListModel model;
        model.Refresh(f.m_tasks.GetAllTasks());
        QSignalSpy spy(&model, &QAbstractItemModel::dataChanged);
        f.EngineTaskOf(second).m_nDownloaded = 500;
        QCOMPARE(model.Refresh(f.m_tasks.GetAllTasks()), 1);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy[0][0].value<QModelIndex>().row(), 1);
        QCOMPARE(spy[0][1].value<QModelIndex>().row(), 1);
        QCOMPARE(model.RowView(1).m_texts[2], u"50.00%"_qs);
    }

    // The timer reads only the rows of tasks the engine has. A task that
    // lets its engine task go between two ticks (stopped, or done seeding)
    // is read once more, or its row would go on showing it running.
    void TheTimersRefreshReadsATaskOnceMoreAfterItsEngineTaskGoes() {
        UiFixture f;
        CUrlTask* task = f.AddRunning(u"a.iso");
        f.AddStopped(u"b.iso");
        TaskListModel model;
        model.Refresh(f.m_tasks.GetAllTasks());
        QCOMPARE(model.RowView(0).m_nStateImage, 6);
        QVERIFY(!model.RowView(0).m_texts[3].isEmpty());
        task->Stop(false);
        QVERIFY(task->m_hEngineTask == nullptr);
        QCOMPARE(model.Refresh(f.m_tasks.GetAllTasks(), TaskListModel::Scope::kEngineRows), 1);
        QCOMPARE(model.RowView(0).m_nStateImage, 4);
        QCOMPARE(model.RowView(0).m_texts[3], QString());  // no speed
        QCOMPARE(model.Refresh(f.m_tasks.GetAllTasks(), TaskListModel::Scope::kEngineRows), 0);
        // Started again, it is read on every tick.
        task->Start(0);
        QCOMPARE(model.Refresh(f.m_tasks.GetAllTasks(), TaskListModel::Scope::kEngineRows), 1);
        QCOMPARE(model.RowView(0).m_nStateImage, 6);
    }

    void RowsFollowTheListAndDropDeletedTasks() {
        UiFixture f;
        CUrlTask* a = f.AddRunning(u"a.iso");
        CUrlTask* b = f.AddRunning(u"b.iso");
        TaskListModel model;
        model.Refresh(f.m_tasks.GetAllTasks());
        model.RemoveTasks({a});
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.TaskAt(0), b);
        f.m_tasks.RemoveTask(a);
        QCOMPARE(model.Refresh(f.m_tasks.GetAllTasks()), 0);  // b's row was already b
    }

    void UnknownSizeShowsDownloadedBytesAndNoBar() {
        UiFixture f;
        CUrlTask* task = f.AddRunning(u"stream.bin");
        f.EngineTaskOf(task).m_nTotal = -1;
        f.EngineTaskOf(task).m_nDownloaded = 512;
        TaskRowView view = ComputeRowView(*task);
        QCOMPARE(view.m_texts[1], u"512 B"_qs);
        QCOMPARE(view.m_dProgress, -1.0);
        QCOMPARE(view.m_texts[4], QString());  // no remaining time without a size
    }

    // While a torrent task checks the files already in its folder (or a URL
    // task its finished file against its checksum) it is "downloading" at no
    // speed: the row says what it does instead.
    void ACheckingTorrentShowsTheCheckInsteadOfSpeedAndTimeLeft() {
        UiFixture f;
        CUrlTask* url = f.AddRunning(u"a.iso");
        CBittorrentTask* torrent = f.AddTorrent(u"/t/film.torrent", {{u"film.mkv", 1000}});
        f.m_engine.m_mapTorrents.clear();  // the engine's answers below are all the row may use
        torrent->Start(0);
        FakeEngine::Task& engineTask = f.EngineTaskOf(torrent);
        engineTask.m_nSpeed = 10;
        engineTask.m_nDownloaded = 100;
        engineTask.m_nCheckPermille = 425;
        f.m_tasks.TickAll();
        TaskListModel model;
        model.Refresh(f.m_tasks.GetAllTasks());
        const int row = model.RowOf(torrent);
        QCOMPARE(model.RowView(row).m_texts[3], QString());
        QCOMPARE(model.RowView(row).m_texts[4], u"Checking files 42%"_qs);
        QCOMPARE(model.data(model.index(row, TaskListModel::kRemainingColumn), Qt::DisplayRole).toString(),
                 u"Checking files 42%"_qs);
        QCOMPARE(model.RowView(model.RowOf(url)).m_texts[3], FormatRate(10));
        // A URL task hashing its finished file against its checksum says so too.
        f.m_engine.Find(url->m_hEngineTask)->m_nCheckPermille = 500;
        f.m_tasks.TickAll();
        model.Refresh(f.m_tasks.GetAllTasks());
        QCOMPARE(model.RowView(model.RowOf(url)).m_texts[4], u"Checking files 50%"_qs);
        f.m_engine.Find(url->m_hEngineTask)->m_nCheckPermille = -1;
        f.m_tasks.TickAll();
        model.Refresh(f.m_tasks.GetAllTasks());

        QSignalSpy spy(&model, &QAbstractItemModel::dataChanged);
        engineTask.m_nCheckPermille = 1000;
        f.m_tasks.TickAll();
        QCOMPARE(model.Refresh(f.m_tasks.GetAllTasks()), 1);
        QCOMPARE(model.RowView(row).m_texts[4], u"Checking files 100%"_qs);

        // Another language redraws the row at once.
        model.SetCheckingText(u"Dateien werden geprüft"_qs);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy[1][0].value<QModelIndex>().row(), row);
        QCOMPARE(model.RowView(row).m_texts[4], u"Dateien werden geprüft 100%"_qs);

        // The check is over: speed and time left again.
        engineTask.m_nCheckPermille = -1;
        f.m_tasks.TickAll();
        QCOMPARE(model.Refresh(f.m_tasks.GetAllTasks()), 1);
        QCOMPARE(model.RowView(row).m_texts[3], FormatRate(10));
        QCOMPARE(model.RowView(row).m_texts[4], FormatRemaining(true, 10, 1000, 100));

        // A stopped task checks nothing, whatever was polled last.
        engineTask.m_nCheckPermille = 300;
        f.m_tasks.TickAll();
        model.Refresh(f.m_tasks.GetAllTasks());
        QCOMPARE(model.RowView(row).m_texts[4], u"Dateien werden geprüft 30%"_qs);
        torrent->Stop(true);
        model.Refresh(f.m_tasks.GetAllTasks());
        QCOMPARE(model.RowView(row).m_texts[3], QString());
        QCOMPARE(model.RowView(row).m_texts[4], QString());
        QCOMPARE(torrent->GetCheckPermille(), -1);
    }

    void StateImages() {
        UiFixture f;
        CUrlTask* running = f.AddRunning(u"a.iso");
        CUrlTask* completed = f.AddCompleted(u"b.iso");
        CUrlTask* stopped = f.AddStopped(u"c.iso");
        CUrlTask* failed = f.AddRunning(u"d.iso");
        f.EngineTaskOf(failed).m_nState = kTaskError;
        f.EngineTaskOf(failed).m_nError = 10001011;
        CUrlTask* fresh = f.m_tasks.AddUrlTask(UrlParameter(u"http://127.0.0.1/e.iso"));
        QCOMPARE(StateImageOf(*running), 6);
        QCOMPARE(StateImageOf(*completed), 1);
        QCOMPARE(StateImageOf(*stopped), 4);
        QCOMPARE(StateImageOf(*failed), 3);
        QCOMPARE(StateImageOf(*fresh), 0);
    }

    void FileIconsAreLookedUpOncePerName() {
        UiFixture f;
        for (int i = 0; i < 5; ++i) f.AddRunning(u"same-name.zip");
        TaskListModel model;
        model.Refresh(f.m_tasks.GetAllTasks());
        for (int row = 0; row < model.rowCount(); ++row)
            QVERIFY(!model.data(model.index(row, TaskListModel::kNameColumn), Qt::DecorationRole).value<QIcon>().isNull());
        FileIconCache cache;
        cache.IconForName(u"x.zip"_qs);
        cache.IconForName(u"x.zip"_qs);
        cache.IconForPath(u"/nonexistent/x.zip"_qs);
        cache.IconForPath(u"/nonexistent/x.zip"_qs);
        QCOMPARE(cache.Size(), 2);
    }
};

QTEST_MAIN(TaskListModelTest)
#include "task_list_model_test.moc"
