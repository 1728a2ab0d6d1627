#pragma once
// A main window over the scriptable engine, in a temporary folder with the
// program's language files beside its (pretend) executable.
#include <QDir>
#include <QFile>
#include <QTest>

#include "../model/model_test_support.h"
#include "ui/language_table.h"
#include "ui/main_frame.h"
#include "model/app_folders.h"
#include "model/application_option.h"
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
    TasksManager m_tasks{m_folders, m_engine};
    CMainFrame m_frame{MainFrameContext{m_tasks, m_option, m_folders, m_texts, m_engine}};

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

}  // namespace pellago::testing
