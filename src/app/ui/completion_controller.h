#pragma once
// What happens when tasks finish: a finished magnet link becomes a torrent
// download, a downloaded .torrent opens the torrent dialog, every other
// task is announced (desktop notification, else a corner window); then,
// when asked for and nothing is active any more, the shutdown countdown.
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

#include "model/task.h"

namespace pellago {

class CShutdownDlg;
class CTaskCompleteDlg;
class CUrlTask;
class DesktopNotifier;
class LanguageTable;
class TasksManager;
struct CompletedTaskInfo;

// What a finished task asks of the window that makes tasks.
class CompletionDialogs {
public:
    // A downloaded .torrent: the torrent dialog, modal; its task on OK.
    virtual bool ShowTorrentDialog(const QString& torrentPath) = 0;
    // The metadata a magnet link fetched: its torrent becomes a task without
    // asking.
    virtual void AddMagnetTorrent(const QString& torrentPath) = 0;
    // A downloaded Metalink: its files, on confirmation, become tasks.
    virtual bool ShowMetalinkDialog(const QString& metalinkPath) { return (void)metalinkPath, false; }

protected:
    ~CompletionDialogs() = default;
};

class CompletionController : public QObject {
    Q_OBJECT
public:
    CompletionController(TasksManager& tasks, const LanguageTable& texts, CompletionDialogs& dialogs,
                         QObject* parent = nullptr);
    // The corner windows and the countdown are windows of their own, with
    // no parent to take them along.
    ~CompletionController() override;

    // Finished tasks, once each, in the order they finished. Re-entered from
    // a modal torrent dialog it does nothing: what finishes meanwhile waits
    // for the next call.
    void HandleCompletedTasks();
    // Shutdown When Done: the countdown opens when a call above handled a
    // task and no task is active any more.
    void SetShutdownWhenDone(bool bOn) { m_bShutdownWhenDone = bOn; }
    // The window is going: nothing more is handled, shown or counted down.
    void Close() { m_bClosed = true; }

    CShutdownDlg* ShutdownCountdown() const;
    std::vector<CTaskCompleteDlg*> CompletionWindows() const;
    // What the countdown runs at 0 (logind's PowerOff); tests watch it.
    void SetShutdownComputer(std::function<void()> fnShutdown) { m_fnShutdownComputer = std::move(fnShutdown); }

signals:
    // A finished task was handled (its dialog closed or it was announced)
    // and is still in the list.
    void taskHandled(CTask* task);

private:
    void HandleDownloadedTorrent(CUrlTask* task);
    void Announce(CTask* task);
    void ShowCompletionWindow(const CompletedTaskInfo& info);
    void OpenShutdownCountdown();
    // Still in the list (a task may go while a dialog is open).
    bool ContainsTask(CTask* task) const;

    TasksManager& m_tasks;
    const LanguageTable& m_texts;
    CompletionDialogs& m_dialogs;
    DesktopNotifier* m_pNotifier;
    QPointer<CShutdownDlg> m_pShutdownDlg;
    std::vector<QPointer<CTaskCompleteDlg>> m_vecCompletionWindows;
    std::function<void()> m_fnShutdownComputer;
    bool m_bShutdownWhenDone = false;
    bool m_bHandling = false;
    bool m_bClosed = false;
};

}  // namespace pellago
