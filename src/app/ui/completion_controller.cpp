/*
 * Reacts to finished tasks. HandleCompletedTasks fetches the newly completed ones from the
 * TasksManager and routes each one still in the list. A downloaded .torrent goes to the torrent
 * dialog or is added as a magnet's torrent. A downloaded Metalink goes to its dialog. Any other
 * task gets a desktop notification, with a callback that opens a corner completion window.
 * m_bHandling blocks re-entry while modal dialogs run, and m_bClosed stops all further work. The
 * corner windows and the countdown are tracked by QPointer, so windows closed by the user drop out
 * and the destructor deletes the rest.
 */
#include "completion_controller.h"

#include <QScopedValueRollback>
#include <algorithm>
#include <list>

#include "language_table.h"
#include "model/tasks_manager.h"
#include "model/url_task.h"
#include "qt_text.h"
#include "shell/command_line.h"
#include "shell/desktop_notifications.h"
#include "shell/power_off.h"
#include "shutdown_dialog.h"
#include "task_complete_dialog.h"

namespace pellago {

namespace {

// The text after the last dot is exactly "torrent": "x.TORRENT" is an
// ordinary file.
bool HasTorrentExtension(const QString& path) {
    // Case-sensitive. With no dot, lastIndexOf gives -1 and the result is false; for "x.torrent"
    // the dot is at 1 and mid(2) is "torrent".
    qsizetype dot = path.lastIndexOf(u'.');
    return dot >= 0 && QStringView(path).mid(dot + 1) == u"torrent";
}

}  // namespace

CompletionController::CompletionController(TasksManager& tasks, const LanguageTable& texts,
                                           CompletionDialogs& dialogs, QObject* parent)
    : QObject(parent),
      m_tasks(tasks),
      m_texts(texts),
      m_dialogs(dialogs),
      m_pNotifier(new DesktopNotifier(this)),
      m_fnShutdownComputer([this] { ShutdownComputer(this); }) {}

CompletionController::~CompletionController() {
    for (const QPointer<CTaskCompleteDlg>& window : m_vecCompletionWindows) delete window.data();
    delete m_pShutdownDlg.data();
}

void CompletionController::HandleCompletedTasks() {
    // The torrent dialog below is modal and the window's timer goes on
    // meanwhile; what finishes then stays pending for the tick after it
    // closes.
    if (m_bHandling || m_bClosed) return;
    // Resets m_bHandling on every return, including the early one inside the loop.
    QScopedValueRollback<bool> handling(m_bHandling, true);

    const std::list<CTask*> finished = m_tasks.TakeNewlyCompleted();
    for (CTask* task : finished) {
        if (m_bClosed) return;
        // The task may have been removed while an earlier task's modal dialog was open; the
        // pointer is then only compared, never dereferenced.
        if (!ContainsTask(task)) continue;
        if (task->m_nType == kTaskTypeUrl && HasTorrentExtension(ToQString(task->GetFullPath())))
            HandleDownloadedTorrent(static_cast<CUrlTask*>(task));
        else if (task->m_nType == kTaskTypeUrl && IsMetalinkPath(ToQString(task->GetFullPath())))
            m_dialogs.ShowMetalinkDialog(ToQString(task->GetFullPath()));
        else
            Announce(task);
        // After its dialog or announcement; the dialog may have outlived the task.
        if (!m_bClosed && ContainsTask(task)) emit taskHandled(task);
    }
    // Needs at least one task finished in this call, so switching the option on while nothing
    // finishes does not start a countdown at once.
    if (m_bShutdownWhenDone && !finished.empty() && m_tasks.CountActive() == 0) OpenShutdownCountdown();
}

void CompletionController::HandleDownloadedTorrent(CUrlTask* task) {
    const QString path = ToQString(task->GetFullPath());
    // The metadata of a magnet link: its torrent follows without asking.
    if (IsMagnetLink(ToQString(task->m_createParameter.m_strUrl)))
        m_dialogs.AddMagnetTorrent(path);
    else
        m_dialogs.ShowTorrentDialog(path);
}

void CompletionController::Announce(CTask* task) {
    CompletedTaskInfo info;
    info.m_strFullPath = ToQString(task->GetFullPath());
    info.m_strSavePath = ToQString(task->GetSavePath());
    info.m_strName = ToQString(task->GetName());
    info.m_bBittorrent = task->m_nType == kTaskTypeBittorrent;
    DesktopNotifier::Texts notification{m_texts.GetText(u"ID_DLG_TASK_COMPLETED"_qs),
                                        m_texts.GetText(u"ID_DLG_OPEN_FILE"_qs),
                                        m_texts.GetText(u"ID_DLG_OPEN_FOLDER"_qs)};
    // info is captured by value, so the callback does not depend on the task pointer.
    m_pNotifier->Announce(info, notification, [this, info] { ShowCompletionWindow(info); });
}

void CompletionController::ShowCompletionWindow(const CompletedTaskInfo& info) {
    if (m_bClosed) return;
    // Drops the pointers of windows already destroyed, so the vector does not grow with every
    // completion.
    std::erase_if(m_vecCompletionWindows, [](const QPointer<CTaskCompleteDlg>& w) { return w.isNull(); });
    auto* window = new CTaskCompleteDlg(m_texts, info);
    m_vecCompletionWindows.emplace_back(window);
    window->show();
}

CShutdownDlg* CompletionController::ShutdownCountdown() const { return m_pShutdownDlg.data(); }

std::vector<CTaskCompleteDlg*> CompletionController::CompletionWindows() const {
    std::vector<CTaskCompleteDlg*> windows;
    for (const QPointer<CTaskCompleteDlg>& window : m_vecCompletionWindows)
        if (!window.isNull()) windows.push_back(window.data());
    return windows;
}

void CompletionController::OpenShutdownCountdown() {
    // One countdown at a time: a second would ask for the shutdown twice.
    if (!m_pShutdownDlg.isNull() || m_bClosed) return;
    // The lambda calls m_fnShutdownComputer when the countdown ends, so a function set later by
    // SetShutdownComputer is the one used.
    m_pShutdownDlg = new CShutdownDlg(m_texts, [this] { m_fnShutdownComputer(); });
    m_pShutdownDlg->show();
    m_pShutdownDlg->raise();
}

bool CompletionController::ContainsTask(CTask* task) const {
    // A linear search over a copy of the whole task list, on every call.
    const std::list<CTask*> tasks = m_tasks.GetAllTasks();
    return std::find(tasks.begin(), tasks.end(), task) != tasks.end();
}

}  // namespace pellago
