// The main window's categories, enabling rules, double click, deletion and
// languages, over the scriptable engine.
#include <QAction>
#include <QDesktopServices>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "model/file_util.h"
#include "ui/app_icons.h"
#include "ui/options_sheet.h"
#include "ui/task_property_view.h"
#include "ui/tasks_category_tree.h"
#include "ui/tasks_view.h"
#include "ui_test_support.h"

using namespace pellago;
using namespace pellago::testing;

namespace {

// Refreshes first, because the model shows the current category and tasks only after a refresh.
// The rows come back in display order.
std::vector<CTask*> RowTasks(CMainFrame& frame) {
    frame.RefreshTaskList();
    std::vector<CTask*> tasks;
    TaskListModel& model = frame.TasksView().Model();
    for (int row = 0; row < model.rowCount(); ++row) tasks.push_back(model.TaskAt(row));
    return tasks;
}

// Every text the window shows that comes from the language table.
QStringList VisibleTexts(CMainFrame& frame) {
    QStringList texts;
    for (QAction* menu : frame.menuBar()->actions()) texts << menu->text();
    // Actions without an object name are left out, so only the window's own commands are
    // collected.
    for (QAction* action : frame.findChildren<QAction*>())
        if (!action->objectName().isEmpty()) texts << action->text();
    QTreeWidget& tree = frame.CategoryTree();
    QTreeWidgetItem* root = tree.topLevelItem(0);
    texts << root->text(0);
    for (int i = 0; i < root->childCount(); ++i) texts << root->child(i)->text(0);
    // Column 0's header is not collected; the loop starts at column 1.
    for (int column = 1; column < TaskListModel::kColumns; ++column)
        texts << frame.TasksView().Model().headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    texts << frame.PropertyView().tabText(0);
    for (QToolButton* button : frame.findChildren<QToolButton*>())
        if (button->menu() != nullptr) texts << button->text();
    return texts;
}

// Loads the folder into a separate table and collects every value the language defines. The
// language tests use this set to check that each shown text is one of them.
QSet<QString> LanguageValues(const std::filesystem::path& folder, const QString& language) {
    LanguageTable table;
    table.LoadFolder(QDir(QString::fromStdString(folder.string())));
    table.SelectLanguage(language);
    QSet<QString> values;
    for (const QString& key : table.KeysOf(language)) values.insert(table.GetText(key));
    return values;
}

}  // namespace

class MainFrameTest : public QObject {
    Q_OBJECT
public slots:
    // This is registered as the handler for file URLs, so opening a downloaded file is recorded
    // here instead of launching anything. QDesktopServices calls it by name, which is why it is a
    // slot.
    void OpenUrl(const QUrl& url) { m_opened << url; }

private:
    QList<QUrl> m_opened;

private slots:
    // LANG is reset because some tests set German before building the fixture.
    void init() {
        m_opened.clear();
        QDesktopServices::setUrlHandler(u"file"_qs, this, "OpenUrl");
        qputenv("LANG", "en_US.UTF-8");
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
    }
    void cleanup() { QDesktopServices::unsetUrlHandler(u"file"_qs); }

    void CategoriesFilterTheList() {
        UiFixture f;
        f.m_frame.Create(true);
        CTask* running = f.AddRunning(u"a.iso");
        CTask* completed = f.AddCompleted(u"b.iso");
        CTask* stopped = f.AddStopped(u"c.iso");
        // The expected rows keep the order in which the tasks were added.
        const std::pair<CTasksCatagoryTree::Category, std::vector<CTask*>> cases[] = {
            {CTasksCatagoryTree::kAllTasks, {running, completed, stopped}},
            {CTasksCatagoryTree::kRunningTasks, {running}},
            {CTasksCatagoryTree::kCompletedTasks, {completed}},
            {CTasksCatagoryTree::kStoppedTasks, {stopped}},
        };
        for (const auto& [category, expected] : cases) {
            f.m_frame.CategoryTree().SelectCategory(category);
            QCOMPARE(RowTasks(f.m_frame), expected);
        }
        // A running task that completes moves between categories at the next tick.
        f.m_frame.CategoryTree().SelectCategory(CTasksCatagoryTree::kRunningTasks);
        // The fake engine's state changes at once, but the window sees it only at the next tick.
        f.EngineTaskOf(running).m_nState = kTaskCompleted;
        f.m_frame.OnTimer();
        QCOMPARE(f.m_frame.TasksView().Model().rowCount(), 0);
    }

    void CommandsFollowTheSelection() {
        UiFixture f;
        f.m_frame.Create(true);
        CTask* running = f.AddRunning(u"a.iso");
        CTask* stopped = f.AddStopped(u"b.iso");
        CTask* completed = f.AddCompleted(u"c.iso");
        struct Case {
            const char* m_szName;
            std::vector<CTask*> m_selection;
            bool m_bStart, m_bStop, m_bDelete, m_bSingle;
        };
        // As the rows show: Start needs a selected task that is not running, Stop needs a running
        // one, and Delete needs any selection. Open folder and Properties need exactly one
        // selected task. Play is never enabled for URL downloads.
        const Case cases[] = {
            {"nothing", {}, false, false, false, false},
            {"running", {running}, false, true, true, true},
            {"stopped", {stopped}, true, false, true, true},
            {"completed", {completed}, true, false, true, true},
            {"running and stopped", {running, stopped}, true, true, true, false},
        };
        for (const Case& c : cases) {
            f.Select(c.m_selection);
            f.m_frame.UpdateCommandState();
            QVERIFY2(f.m_frame.Action("start")->isEnabled() == c.m_bStart, c.m_szName);
            QVERIFY2(f.m_frame.Action("stop")->isEnabled() == c.m_bStop, c.m_szName);
            QVERIFY2(f.m_frame.Action("delete")->isEnabled() == c.m_bDelete, c.m_szName);
            QVERIFY2(f.m_frame.Action("openFolder")->isEnabled() == c.m_bSingle, c.m_szName);
            QVERIFY2(f.m_frame.Action("properties")->isEnabled() == c.m_bSingle, c.m_szName);
            QVERIFY2(!f.m_frame.Action("play")->isEnabled(), c.m_szName);
        }

        // Play: one torrent download with a video or audio file in it.
        CTask* film = f.AddTorrent(u"/t/film.torrent", {{u"t/readme.txt", 10}, {u"t/Film.MKV", 1000}});
        CTask* notes = f.AddTorrent(u"/t/notes.torrent", {{u"t/notes.txt", 10}});
        const struct {
            const char* m_szName;
            std::vector<CTask*> m_selection;
            bool m_bPlay;
        } plays[] = {
            {"a torrent with a video", {film}, true},
            {"a torrent without media", {notes}, false},
            {"the torrent and a URL download", {film, running}, false},
            {"a URL download", {running}, false},
        };
        for (const auto& c : plays) {
            f.Select(c.m_selection);
            f.m_frame.UpdateCommandState();
            QVERIFY2(f.m_frame.Action("play")->isEnabled() == c.m_bPlay, c.m_szName);
        }
    }

    void DoubleClick() {
        UiFixture f;
        f.m_frame.Create(true);
        CTask* stopped = f.AddStopped(u"a.iso");
        CTask* completed = f.AddCompleted(u"b.iso");
        CTask* running = f.AddRunning(u"c.iso");
        CTasksView& view = f.m_frame.TasksView();
        auto doubleClick = [&](CTask* task) {
            f.m_frame.RefreshTaskList();
            // This emits the view's double-click signal for the task's row (column 1), as a mouse
            // double click would.
            emit view.doubleClicked(view.Model().index(view.Model().RowOf(task), 1));
        };

        // A completed task's file goes to the registered file handler, and the task stays
        // completed.
        doubleClick(completed);  // opened, nothing else
        QCOMPARE(m_opened.size(), 1);
        QCOMPARE(m_opened[0].toLocalFile(), ToQString(completed->GetFullPath()));
        QVERIFY(completed->IsCompleted());

        doubleClick(running);  // stopped
        QVERIFY(!running->IsRunning());
        QCOMPARE(running->GetState(), kTaskStopped);

        f.m_frame.CategoryTree().SelectCategory(CTasksCatagoryTree::kStoppedTasks);
        // The stopped task is moved to the end of the list and started. The category switches to
        // All Tasks, and the selection ends on the first task in the list.
        doubleClick(stopped);  // moved to the end and started; the view shows all tasks
        QVERIFY(stopped->IsRunning());
        QCOMPARE(f.m_tasks.GetAllTasks().back(), stopped);
        QCOMPARE(f.m_frame.CategoryTree().SelectedCategory(), CTasksCatagoryTree::kAllTasks);
        QCOMPARE(view.SelectedTasks(), std::vector<CTask*>{f.m_tasks.GetAllTasks().front()});
        // Still only the completed task's file has been opened.
        QCOMPARE(m_opened.size(), 1);
    }

    // The download queue from the window: a start beyond the maximum waits
    // (its own image and category), the keys move it, a completion and a
    // higher maximum from the settings start what waits, a stop by hand
    // takes a waiting task out.
    void QueueFromTheWindow() {
        UiFixture f;
        f.m_frame.Create(true);
        // Allows two downloads at once. The second limit plays no part in these checks.
        f.m_tasks.SetQueueLimits({2, 5});
        // The window is shown and made active so that the key sequences below reach the view.
        f.m_frame.show();
        QVERIFY(QTest::qWaitForWindowActive(&f.m_frame));
        CTask* a = f.AddStopped(u"a.iso");
        CTask* b = f.AddStopped(u"b.iso");
        CTask* c = f.AddStopped(u"c.iso");
        CTask* d = f.AddStopped(u"d.iso");
        CTasksView& view = f.m_frame.TasksView();
        auto image = [&](CTask* task) {
            f.m_frame.RefreshTaskList();
            return view.Model().RowView(view.Model().RowOf(task)).m_nStateImage;
        };
        f.Select({a, b, c, d});
        // Traced: with a maximum of two, a and b start, and c and d wait in that order.
        f.m_frame.Action("start")->trigger();
        QVERIFY(a->IsRunning() && b->IsRunning());
        QCOMPARE(f.m_tasks.GetQueuedTasks(), (std::list<CTask*>{c, d}));
        QCOMPARE(image(a), int(kStateImageDownloading));
        QCOMPARE(image(c), int(kStateImageQueued));
        f.m_frame.CategoryTree().SelectCategory(CTasksCatagoryTree::kQueuedTasks);
        QCOMPARE(RowTasks(f.m_frame), (std::vector<CTask*>{c, d}));
        // The Queued category's tree icon is the queued state image, compared through the icon's
        // cache key.
        QCOMPARE(f.m_frame.CategoryTree().currentItem()->icon(0).cacheKey(), StateIcon(kStateImageQueued).cacheKey());

        // The keys reach the list's order; each move is enabled only where
        // it changes it, among the rows shown.
        struct Step {
            QKeySequence m_keys;
            std::vector<CTask*> m_rows;
            bool m_bUp, m_bDown;
        };
        f.Select({d});
        f.m_frame.UpdateCommandState();
        // d is the last of the queued rows shown, so it can move up but not down.
        QVERIFY(f.m_frame.Action("moveUp")->isEnabled() && !f.m_frame.Action("moveDown")->isEnabled());
        // Ctrl+Up puts d above c, Ctrl+End moves it back to the bottom, and Ctrl+Home moves it to
        // the top again. After each step d stays selected.
        const Step steps[] = {
            {QKeySequence(u"Ctrl+Up"_qs), {d, c}, false, true},
            {QKeySequence(u"Ctrl+End"_qs), {c, d}, true, false},
            {QKeySequence(u"Ctrl+Home"_qs), {d, c}, false, true},
        };
        for (const Step& step : steps) {
            QTest::keySequence(&view, step.m_keys);
            QCOMPARE(RowTasks(f.m_frame), step.m_rows);
            QCOMPARE(view.SelectedTasks(), std::vector<CTask*>{d});
            for (const char* name : {"moveUp", "moveTop"}) QCOMPARE(f.m_frame.Action(name)->isEnabled(), step.m_bUp);
            for (const char* name : {"moveDown", "moveBottom"})
                QCOMPARE(f.m_frame.Action(name)->isEnabled(), step.m_bDown);
        }
        // The moves among the queued rows reorder the whole task list too: d now comes before c.
        QCOMPARE(f.m_tasks.GetAllTasks(), (std::list<CTask*>{a, b, d, c}));
        // A waiting task can be stopped, not started.
        QVERIFY(f.m_frame.Action("stop")->isEnabled() && !f.m_frame.Action("start")->isEnabled());
        // The context menu offers the moves.
        QStringList offered;
        // The zero-delay timer runs once the context menu is open. It reads the menu's actions and
        // closes the menu, so the emit below returns.
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr) return;
            for (QAction* action : menu->actions()) offered << action->objectName();
            menu->close();
        });
        emit view.contextMenuWanted(view.viewport()->mapToGlobal(QPoint(5, 5)));
        for (const char* name : {"moveUp", "moveDown", "moveTop", "moveBottom"})
            QVERIFY2(offered.contains(QLatin1String(name)), name);

        // A completion lets the first waiting task start, at the next tick.
        f.EngineTaskOf(a).m_nState = kTaskCompleted;
        f.m_frame.OnTimer();
        QVERIFY(d->IsRunning());
        QCOMPARE(f.m_tasks.GetQueuedTasks(), std::list<CTask*>{c});
        // A higher maximum from the settings starts it at once.
        COptionsSheet sheet(f.m_texts, f.m_option);
        sheet.General().m_pMaxActiveDownloads->setText(u"3"_qs);
        sheet.show();
        sheet.accept();
        f.m_frame.ApplyOptionsSheet(sheet);
        QVERIFY(c->IsRunning());
        QVERIFY(f.m_tasks.GetQueuedTasks().empty());
        // The Queued category is still selected and now has no rows.
        QCOMPARE(RowTasks(f.m_frame), std::vector<CTask*>{});  // the queued category is empty now

        // A lower one stops nothing; a waiting task stopped by hand leaves
        // the queue for good.
        f.m_tasks.SetQueueLimits({1, 5});
        QVERIFY(b->IsRunning() && c->IsRunning() && d->IsRunning());
        CTask* e = f.AddStopped(u"e.iso");
        f.m_frame.CategoryTree().SelectCategory(CTasksCatagoryTree::kAllTasks);
        f.Select({e});
        // With three running and a maximum of 1, e waits instead of starting.
        f.m_frame.Action("start")->trigger();
        QCOMPARE(image(e), int(kStateImageQueued));
        f.Select({e});
        // Stopping e by hand takes it out of the queue, so the three completions below do not
        // start it.
        f.m_frame.Action("stop")->trigger();
        QCOMPARE(image(e), int(kStateImageStopped));
        for (CTask* task : {b, c, d}) f.EngineTaskOf(task).m_nState = kTaskCompleted;
        f.m_frame.OnTimer();
        QVERIFY(!e->IsRunning());
        QCOMPARE(f.m_tasks.GetStoppedTasks(), std::list<CTask*>{e});
    }

    void DeletingARunningTaskRemovesItsFiles() {
        UiFixture f;
        f.m_frame.Create(true);
        CUrlTask* keep = f.AddRunning(u"keep.iso");
        CUrlTask* doomed = f.AddRunning(u"doomed.iso");
        // Reading the names passes the engine's file names on to the tasks; file deletion relies
        // on those names.
        doomed->GetName();  // the engine's file name reaches the task
        keep->GetName();
        const std::filesystem::path dl = f.m_temp.Path() / "dl";
        std::filesystem::create_directories(dl);
        // The doomed task's file and its .tmp file are written, along with keep's .tmp file, which
        // must survive the delete.
        for (const char* name : {"doomed.iso", "doomed.iso.tmp", "keep.iso.tmp"})
            QVERIFY(WriteWholeFile(dl / name, "data", FileAccess::kShared));
        // The engine handle is saved first, because the task object is gone after the delete.
        QuarvelTask engineTask = doomed->m_hEngineTask;

        f.Select({doomed});
        // The property view shows the doomed task, so the delete must also clear it.
        f.m_frame.PropertyView().ShowTask(doomed);
        f.m_frame.DeleteSelected();

        QVERIFY(!std::filesystem::exists(dl / "doomed.iso"));
        QVERIFY(!std::filesystem::exists(dl / "doomed.iso.tmp"));
        QVERIFY(std::filesystem::exists(dl / "keep.iso.tmp"));
        QCOMPARE(f.m_tasks.GetAllTasks(), std::list<CTask*>{keep});
        QCOMPARE(RowTasks(f.m_frame), std::vector<CTask*>{keep});
        QVERIFY(f.m_engine.m_setDeleted.count(engineTask) == 1);  // released at once, not retired
        QCOMPARE(f.m_frame.PropertyView().Task(), nullptr);
    }

    void LanguageChoiceAndSwitch() {
        // Set before the fixture is built, because the window chooses its language from LANG when
        // it is created.
        qputenv("LANG", "de_DE.UTF-8");
        UiFixture f;
        f.m_frame.Create(true);
        const std::filesystem::path folder = f.m_folders.LanguageFolder();
        QCOMPARE(f.m_texts.CurrentLanguage(), u"Deutsch"_qs);
        QCOMPARE(ToQString(f.m_option.m_strLanguage), u"Deutsch"_qs);

        const QSet<QString> german = LanguageValues(folder, u"Deutsch"_qs);
        const QSet<QString> english = LanguageValues(folder, u"English"_qs);
        // Every visible text must be one of the German file's values, so no English fallback
        // appears.
        for (const QString& text : VisibleTexts(f.m_frame)) QVERIFY2(german.contains(text), qPrintable(text));

        QStringList names = f.m_texts.GetLanguageNames();
        QCOMPARE(names, (QStringList{u"Deutsch"_qs, u"English"_qs, u"Française"_qs}));
        QMenu* menu = f.m_frame.LanguageMenu();
        QCOMPARE(menu->actions().size(), 3);
        QVERIFY(menu->actions()[0]->isChecked());
        // The language menu lists the names in the same order as GetLanguageNames; the second
        // entry is English.
        menu->actions()[1]->trigger();

        QCOMPARE(f.m_texts.CurrentLanguage(), u"English"_qs);
        const QStringList shown = VisibleTexts(f.m_frame);
        // More than 30 texts shows the check covers the whole window, not a nearly empty list.
        QVERIFY(shown.size() > 30);
        for (const QString& text : shown) {
            QVERIFY2(!text.isEmpty(), "an empty text");
            QVERIFY2(english.contains(text), qPrintable(text));
        }
        QVERIFY(f.m_frame.LanguageMenu()->actions()[1]->isChecked());
        ApplicationOption stored;
        // Switching the language saved the options file, and it now holds "English".
        QVERIFY(stored.LoadOptions(f.m_folders.OptionsFile()));
        QCOMPARE(ToQString(stored.m_strLanguage), u"English"_qs);

        // The language already selected: nothing happens, nothing is saved.
        std::filesystem::remove(f.m_folders.OptionsFile());
        // Index 1 is English, which is already selected; index 7 is past the list. Neither one
        // writes the options file that was just removed.
        f.m_frame.SelectLanguage(1);
        f.m_frame.SelectLanguage(7);  // past the list
        QVERIFY(!std::filesystem::exists(f.m_folders.OptionsFile()));
    }

    void ACheckingTorrentRowSpeaksTheWindowsLanguage() {
        qputenv("LANG", "de_DE.UTF-8");
        UiFixture f;
        f.m_frame.Create(true);
        CBittorrentTask* torrent = f.AddTorrent(u"/t/film.torrent", {{u"film.mkv", 1000}});
        torrent->Start(0);
        // Traced: 425 permille of checking shows as 42%.
        f.EngineTaskOf(torrent).m_nCheckPermille = 425;
        f.m_tasks.TickAll();
        f.m_frame.RefreshTaskList();
        TaskListModel& model = f.m_frame.TasksView().Model();
        const int row = model.RowOf(torrent);
        QCOMPARE(model.RowView(row).m_texts[4], u"Dateien werden geprüft 42%"_qs);
        f.m_frame.SelectLanguage(2);
        QCOMPARE(f.m_texts.CurrentLanguage(), u"Française"_qs);
        // The same row shows the French text without a refresh: the row's text follows the current
        // language.
        QCOMPARE(model.RowView(row).m_texts[4], u"Vérification des fichiers 42%"_qs);
    }

    void EveryKeyOfTheWindowsIsInEnglish() {
        UiFixture f;
        f.m_frame.Create(true);
        const QStringList english = f.m_texts.KeysOf(u"English"_qs);
        // Every key of every language must exist in English, so English can stand in for any
        // missing key.
        for (const QString& language : f.m_texts.GetLanguageNames())
            for (const QString& key : f.m_texts.KeysOf(language)) QVERIFY2(english.contains(key), qPrintable(key));
        // No visible text is empty or a bare key in any language.
        for (int i = 0; i < f.m_texts.GetLanguageNames().size(); ++i) {
            // The window switches to each language in turn; a text starting with "ID_" would mean
            // a key shown in place of its value.
            f.m_frame.SelectLanguage(i);
            for (const QString& text : VisibleTexts(f.m_frame)) {
                QVERIFY(!text.isEmpty());
                QVERIFY2(!text.startsWith(u"ID_"_qs), qPrintable(text));
            }
        }
    }

    void MissingLanguageFolderShowsEnglish() {
        // Even so, the option ends as English and no label is empty: the built-in English texts
        // stand in.
        UiFixture f(false);
        f.m_frame.Create(true);
        QCOMPARE(ToQString(f.m_option.m_strLanguage), u"English"_qs);
        for (const QString& text : VisibleTexts(f.m_frame)) QVERIFY2(!text.isEmpty(), "an empty label");
        QCOMPARE(f.m_frame.CategoryTree().topLevelItem(0)->text(0), u"All Tasks"_qs);
    }

    void TickPollsTasksAndSavesTheList() {
        UiFixture f;
        f.m_frame.Create(true);
        CUrlTask* task = f.AddRunning(u"a.iso");
        f.m_frame.OnTimer();
        // The write of the task list is flushed before the task file is checked, so the check does
        // not depend on when the writer gets to it.
        f.m_tasks.FileWriter().Flush();
        QVERIFY(std::filesystem::exists(f.m_folders.TaskFile()));
        f.EngineTaskOf(task).m_nState = kTaskCompleted;
        f.m_frame.OnTimer();
        // The completion flag the engine raised is cleared by the second tick's completion
        // handling.
        QVERIFY(!task->m_bCompletionPending);  // taken by completion handling
        QVERIFY(f.m_frame.NetworkText().contains(u"NET: "_qs));
    }
};

QTEST_MAIN(MainFrameTest)
#include "main_frame_test.moc"
