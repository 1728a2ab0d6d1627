#pragma once
// A main window over the scriptable engine, in a temporary folder with the
// program's language files beside its (pretend) executable.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>

#include "../model/model_test_support.h"
#include "ui/language_table.h"
#include "ui/main_frame.h"
#include "model/app_folders.h"
#include "model/application_option.h"
#include "model/desktop_integration.h"
#include "model/bittorrent_task.h"
#include "model/task_streaming_manager.h"
#include "model/tasks_manager.h"
#include "model/text_convert.h"
#include "ui/qt_text.h"
#include "ui/tasks_view.h"

namespace pellago::testing {

inline void CopyLanguageFiles(const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    QDir from(QStringLiteral(PELLAGO_SOURCE_DIR "/src/app/ui/language"));
    for (const QString& name : from.entryList(QDir::Files))
        QFile::copy(from.filePath(name), QString::fromStdString((to / name.toStdString()).string()));
}

struct UiFixture {
    TempFolder m_temp;
    FakeEngine m_engine;
    AppFolders m_folders{m_temp.Path() / "bin" / "pellago", m_temp.Path() / "config", m_temp.Path() / "dl"};
    ApplicationOption m_option{PathToUtf16(m_temp.Path() / "dl")};
    LanguageTable m_texts;
    TaskStreamingManager m_streams{m_engine};
    TasksManager m_tasks{m_folders, m_engine};
    // Never the user's own: see ScopedDesktopEnvironment for xdg-mime.
    DesktopPaths m_desktop{m_temp.Path() / "desktop" / "home", m_temp.Path() / "desktop" / "config",
                           m_temp.Path() / "desktop" / "data"};
    CMainFrame m_frame{MainFrameContext{m_tasks, m_option, m_folders, m_texts, m_engine, nullptr, &m_streams, &m_desktop}};

    explicit UiFixture(bool bLanguages = true) {
        if (bLanguages) CopyLanguageFiles(m_folders.LanguageFolder());
        m_folders.CreateFolders();
    }

    // A URL task the engine is downloading, with its name set.
    CUrlTask* AddRunning(const std::u16string& name) {
        UrlTaskCreateParameter parameter = UrlParameter(u"http://127.0.0.1/" + name);
        parameter.m_strSaveFolder = PathToUtf16(m_temp.Path() / "dl");
        CUrlTask* task = m_tasks.AddUrlTask(parameter);
        task->Start(0);
        FakeEngine::Task& engineTask = m_engine.Last();
        engineTask.m_strFileName = name;
        engineTask.m_nTotal = 1000;
        engineTask.m_nDownloaded = 100;
        engineTask.m_nSpeed = 10;
        return task;
    }
    FakeEngine::Task& EngineTaskOf(CTask* task) { return *m_engine.Find(task->m_hEngineTask); }
    // A torrent task (stopped) of the files given as (path, size).
    CBittorrentTask* AddTorrent(const std::u16string& torrent,
                                const std::vector<std::pair<std::u16string, int64_t>>& files) {
        m_engine.m_mapTorrents[torrent] = {u"t", files};
        BTTaskCreateParameter parameter;
        parameter.m_strSource = torrent;
        parameter.m_strSaveFolder = PathToUtf16(m_temp.Path() / "dl");
        parameter.m_strName = u"t";
        for (size_t i = 0; i < files.size(); ++i) {
            parameter.m_setSelectedFiles.insert(static_cast<int>(i));
            parameter.m_deqFileSizes.push_back(files[i].second);
        }
        return m_tasks.AddBittorrentTask(parameter, nullptr);
    }
    CUrlTask* AddCompleted(const std::u16string& name) {
        CUrlTask* task = AddRunning(name);
        EngineTaskOf(task).m_nState = kTaskCompleted;
        EngineTaskOf(task).m_nDownloaded = 1000;
        return task;
    }
    CUrlTask* AddStopped(const std::u16string& name) {
        CUrlTask* task = AddRunning(name);
        task->Stop(true);
        return task;
    }
    void Select(const std::vector<CTask*>& tasks) {
        m_frame.RefreshTaskList();
        CTasksView& view = m_frame.TasksView();
        view.clearSelection();
        for (CTask* task : tasks) {
            int row = view.Model().RowOf(task);
            QVERIFY(row >= 0);
            view.selectionModel()->select(view.Model().index(row, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
};

// Runs `act` on the modal dialog of type Dialog once one is open: the
// dialog's own event loop runs the check. Returns at once.
template <class Dialog>
void WhenModal(std::function<void(Dialog*)> act) {
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, act = std::move(act)] {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        poll->stop();
        poll->deleteLater();
        act(dialog);
        // A check that failed inside `act` left it open: close it, or the
        // test would wait in its event loop for ever.
        if (dialog->isVisible()) dialog->reject();
    });
    poll->start();
}

// The texts a person reads in a window: its title, labels (not the value
// fields, which carry object names), buttons, tabs, list headers and
// choices.
inline QStringList WindowTexts(QWidget* window) {
    QStringList texts{window->windowTitle()};
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->objectName().isEmpty() && label->pixmap().isNull()) texts << label->text();
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
        if (qobject_cast<QTabBar*>(button->parentWidget()) == nullptr) texts << button->text();  // not its scroll arrows
    for (QTabWidget* tabs : window->findChildren<QTabWidget*>())
        for (int i = 0; i < tabs->count(); ++i) texts << tabs->tabText(i);
    for (QTreeWidget* list : window->findChildren<QTreeWidget*>())
        for (int i = 0; i < list->columnCount(); ++i) texts << list->headerItem()->text(i);
    for (QComboBox* box : window->findChildren<QComboBox*>())
        for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
    return texts;
}

}  // namespace pellago::testing
