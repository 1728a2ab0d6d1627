// What the main window does when tasks finish: torrents from magnet links
// and downloaded .torrent files, the announcement of everything else, and
// the shutdown countdown.
#include <QAction>
#include <QScopedValueRollback>

#include "create_bt_task_dialog.h"
#include "language_table.h"
#include "main_frame.h"
#include "model/application_option.h"
#include "model/tasks_manager.h"
#include "model/torrent_contents.h"
#include "qt_text.h"
#include "shell/command_line.h"
#include "shell/desktop_notifications.h"
#include "shutdown_dialog.h"
#include "task_complete_dialog.h"

namespace pellago {

namespace {

// The text after the last dot is exactly "torrent": "x.TORRENT" is an
// ordinary file.
bool HasTorrentExtension(const QString& path) {
    qsizetype dot = path.lastIndexOf(u'.');
    return dot >= 0 && QStringView(path).mid(dot + 1) == u"torrent";
}

}  // namespace

void CMainFrame::HandleCompletedTasks() {
    // The torrent dialog below is modal and the timer goes on meanwhile;
    // what finishes then stays pending for the tick after it closes.
    if (m_bHandlingCompletions || m_bShutDown) return;
    QScopedValueRollback<bool> handling(m_bHandlingCompletions, true);

    const std::list<CTask*> finished = m_ctx.m_tasks.TakeNewlyCompleted();
    for (CTask* task : finished) {
        if (m_bShutDown) return;
        if (!ContainsTask(task)) continue;
        if (task->m_nType == kTaskTypeUrl && HasTorrentExtension(ToQString(task->GetFullPath())))
            HandleDownloadedTorrent(static_cast<CUrlTask*>(task));
        else
            AnnounceCompletion(task);
        // After its dialog or announcement; the dialog may have outlived the task.
        if (!m_bShutDown && ContainsTask(task)) QueueCompletionReport(task);
    }
    if (Action("shutdownWhenDone")->isChecked() && !finished.empty() && m_ctx.m_tasks.CountActive() == 0)
        OpenShutdownCountdown();
}

void CMainFrame::HandleDownloadedTorrent(CUrlTask* task) {
    const QString path = ToQString(task->GetFullPath());
    const QString folder = ToQString(m_ctx.m_option.m_strDefaultSaveFolder);
    if (IsMagnetLink(ToQString(task->m_createParameter.m_strUrl))) {
        // The metadata of a magnet link: its torrent follows without asking,
        // every file chosen. A file that cannot be read still gives a task,
        // with nothing chosen.
        TorrentContents contents(m_ctx.m_engine, ToU16String(path));
        CreateBittorrentTask(path, contents, folder, ToQString(contents.ProposedName()), contents.ListedIndexes());
        return;
    }
    CCreateBTTaskDlg dialog(m_ctx.m_texts, m_ctx.m_engine, path, folder, this);
    if (dialog.exec() != QDialog::Accepted || m_bShutDown) return;
    CreateBittorrentTask(path, dialog.Contents(), dialog.SaveFolder(), dialog.Name(), dialog.Selection());
}

void CMainFrame::AnnounceCompletion(CTask* task) {
    CompletedTaskInfo info;
    info.m_strFullPath = ToQString(task->GetFullPath());
    info.m_strSavePath = ToQString(task->GetSavePath());
    info.m_strName = ToQString(task->GetName());
    info.m_bBittorrent = task->m_nType == kTaskTypeBittorrent;
    const LanguageTable& texts = m_ctx.m_texts;
    DesktopNotifier::Texts notification{texts.GetText(u"ID_DLG_TASK_COMPLETED"_qs),
                                        texts.GetText(u"ID_DLG_OPEN_FILE"_qs), texts.GetText(u"ID_DLG_OPEN_FOLDER"_qs)};
    m_pNotifier->Announce(info, notification, [this, info] { ShowCompletionWindow(info); });
}

void CMainFrame::ShowCompletionWindow(const CompletedTaskInfo& info) {
    if (m_bShutDown) return;
    std::erase_if(m_vecCompletionWindows, [](const QPointer<CTaskCompleteDlg>& w) { return w.isNull(); });
    auto* window = new CTaskCompleteDlg(m_ctx.m_texts, info);
    m_vecCompletionWindows.emplace_back(window);
    window->show();
}

CShutdownDlg* CMainFrame::ShutdownCountdown() const { return m_pShutdownDlg.data(); }

std::vector<CTaskCompleteDlg*> CMainFrame::CompletionWindows() const {
    std::vector<CTaskCompleteDlg*> windows;
    for (const QPointer<CTaskCompleteDlg>& window : m_vecCompletionWindows)
        if (!window.isNull()) windows.push_back(window.data());
    return windows;
}

void CMainFrame::OpenShutdownCountdown() {
    // One countdown at a time: a second would ask for the shutdown twice.
    if (!m_pShutdownDlg.isNull() || m_bShutDown) return;
    m_pShutdownDlg = new CShutdownDlg(m_ctx.m_texts, [this] { m_fnShutdownComputer(); });
    m_pShutdownDlg->show();
    m_pShutdownDlg->raise();
}

}  // namespace pellago
