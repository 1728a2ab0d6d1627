// The main window's commands: what the toolbar, the menus, the context
// menu, a double click and another instance ask for.
#include <QAction>
#include <QLabel>
#include <QMenu>

#include "language_table.h"
#include "main_frame.h"
#include "model/app_folders.h"
#include "model/bittorrent_task.h"
#include "model/application_option.h"
#include "model/tasks_manager.h"
#include "qt_text.h"
#include "shell/file_manager.h"
#include "task_property_view.h"
#include "tasks_category_tree.h"
#include "tasks_view.h"

namespace pellago {

// Maps the tree's selected category to the matching TasksManager list. kAllTasks, and any value
// the switch does not name, falls through to the full list.
std::list<CTask*> CMainFrame::CategoryTasks() {
    TasksManager& tasks = m_ctx.m_tasks;
    switch (m_pCategoryTree->SelectedCategory()) {
    case CTasksCatagoryTree::kRunningTasks: return tasks.GetRunningTasks();
    case CTasksCatagoryTree::kCompletedTasks: return tasks.GetCompletedTasks();
    case CTasksCatagoryTree::kStoppedTasks: return tasks.GetStoppedTasks();
    case CTasksCatagoryTree::kQueuedTasks: return tasks.GetQueuedTasks();
    case CTasksCatagoryTree::kAllTasks: break;
    }
    return tasks.GetAllTasks();
}

// After shutdown the rows are left as they are. Otherwise the model is refilled from
// CategoryTasks(), so the rows always follow the category selected in the tree.
void CMainFrame::RefreshTaskList(TaskListModel::Scope scope) {
    if (m_bShutDown) return;
    m_pTasksView->Model().Refresh(CategoryTasks(), scope);
}

// Sets each command's enabled state from the selection and the rows shown. It runs after every
// change to either, and before the context menu opens.
void CMainFrame::UpdateCommandState() {
    std::vector<CTask*> selected = m_pTasksView->SelectedTasks();
    bool anyStopped = false;
    bool anyRunning = false;  // or waiting in the queue: a stop takes it out
    // One running task and one stopped task enable both start and stop; an empty selection enables
    // neither.
    for (CTask* task : selected) {
        if (task->IsRunning() || task->IsWaiting()) anyRunning = true;
        else anyStopped = true;
    }
    Action("start")->setEnabled(anyStopped);
    Action("stop")->setEnabled(anyRunning);
    const std::vector<CTask*> shown = m_pTasksView->Model().Tasks();
    // Moves are judged against the rows the view shows, not the whole task list, because
    // MoveSelected moves within the shown category.
    for (const auto& [name, how] : kMoveCommands) Action(name)->setEnabled(CanMoveAmongShown(shown, selected, how));
    Action("delete")->setEnabled(!selected.empty());
    Action("play")->setEnabled(CanPlaySelected());
    // openFolder and properties act on exactly one task, so they stay off when none or several
    // tasks are selected.
    Action("openFolder")->setEnabled(selected.size() == 1);
    Action("properties")->setEnabled(selected.size() == 1);
}

void CMainFrame::OnSelectionChanged() {
    std::vector<CTask*> selected = m_pTasksView->SelectedTasks();
    // One selected task puts its error text in the status bar and its details in the property
    // view; none or several clear both.
    CTask* single = selected.size() == 1 ? selected.front() : nullptr;
    m_pStatusSelection->setText(single != nullptr ? ToQString(single->GetErrorText()) : QString());
    m_pPropertyView->ShowTask(single);
    UpdateCommandState();
}

// A file choice is taken only while this torrent is the sole selected task and still held by the
// manager; an empty set is ignored.
void CMainFrame::ChooseTorrentFiles(CBittorrentTask* task, const std::set<int>& files) {
    std::vector<CTask*> selected = m_pTasksView->SelectedTasks();
    if (files.empty() || selected.size() != 1 || selected.front() != task || !ContainsTask(task)) return;
    // Save and refresh run only when the task accepts the new choice.
    if (!task->SetSelectedFiles(files)) return;
    m_ctx.m_tasks.Save();
    RefreshTaskList();
}

void CMainFrame::ChangeSpeedLimits(CTask* task, const TaskSpeedLimits& limits) {
    // The pointer is first checked against the manager, and the limits are saved only when the
    // task accepts them.
    if (!ContainsTask(task) || !task->SetSpeedLimits(limits)) return;
    m_ctx.m_tasks.Save();
}

void CMainFrame::ShowContextMenu(const QPoint& globalPosition) {
    // Refreshes the shared actions first so the menu shows their current enabled state; exec
    // blocks until the menu closes.
    UpdateCommandState();
    QMenu menu(this);
    menu.addAction(Action("openFolder"));
    menu.addSeparator();
    menu.addAction(Action("start"));
    menu.addAction(Action("stop"));
    menu.addSeparator();
    for (const auto& [name, how] : kMoveCommands) menu.addAction(Action(name));
    menu.addSeparator();
    menu.addAction(Action("delete"));
    menu.addSeparator();
    menu.addAction(Action("play"));
    menu.addSeparator();
    menu.addAction(Action("properties"));
    menu.exec(globalPosition);
}

void CMainFrame::StartSelected() {
    m_ctx.m_tasks.StartTasks(m_pTasksView->SelectedTasks());
    // A started task may leave a filtered category such as stopped tasks, so the tree switches to
    // all tasks to keep it in view.
    m_pCategoryTree->SelectCategory(CTasksCatagoryTree::kAllTasks);
    RefreshTaskList();
    UpdateCommandState();
}

void CMainFrame::StopSelected() {
    m_ctx.m_tasks.StopTasks(m_pTasksView->SelectedTasks());
    // The same switch is made for stopped tasks, which may leave the running category.
    m_pCategoryTree->SelectCategory(CTasksCatagoryTree::kAllTasks);
    RefreshTaskList();
    UpdateCommandState();
}

void CMainFrame::DeleteSelected() {
    std::vector<CTask*> selected = m_pTasksView->SelectedTasks();
    if (selected.empty()) return;
    // The rows go first, so nothing on screen points at a deleted task.
    m_pTasksView->Model().RemoveTasks(selected);
    if (std::find(selected.begin(), selected.end(), m_pPropertyView->Task()) != selected.end())
        m_pPropertyView->ShowTask(nullptr);
    for (CTask* task : selected) {
        // A running task is stopped before its files are deleted and it is removed from the
        // manager.
        if (task->IsRunning()) task->Stop(true);
        task->DeleteFiles();
        m_ctx.m_tasks.RemoveTask(task);
    }
    m_ctx.m_tasks.Schedule();  // the places the deleted tasks held
    RefreshTaskList();
    m_ctx.m_tasks.Save();
    // Re-reads the selection, which no longer holds the removed rows, and updates the status bar,
    // property view and commands to match.
    OnSelectionChanged();
}

void CMainFrame::MoveSelected(QueueMove how) {
    const std::vector<CTask*> selected = m_pTasksView->SelectedTasks();
    if (!CanMoveAmongShown(m_pTasksView->Model().Tasks(), selected, how)) return;
    // The move is made within CategoryTasks(), the same order the view shows, so a move is judged
    // and done on the same list.
    m_ctx.m_tasks.MoveTasks(selected, CategoryTasks(), how);
    m_ctx.m_tasks.Save();
    RefreshTaskList();
    // The refresh rebuilds the rows, so the moved tasks are selected again to keep them
    // highlighted.
    m_pTasksView->SelectTasks(selected);
    UpdateCommandState();
}

void CMainFrame::OpenSelectedFolder() {
    std::vector<CTask*> selected = m_pTasksView->SelectedTasks();
    if (selected.size() != 1) return;
    QString path = ToQString(selected.front()->GetFullPath());
    // A torrent's content path ends in "/": show the folder itself.
    while (path.size() > 1 && path.endsWith(u'/')) path.chop(1);
    ShowInFileManager(path);
}

void CMainFrame::ActivateTask(CTask* task) {
    // For a double click: a completed task opens with the desktop, a running or waiting one is
    // stopped, and any other is sent to the end of the queue and started.
    if (task->IsCompleted()) {
        OpenWithDesktop(ToQString(task->GetFullPath()));
    } else if (task->IsRunning() || task->IsWaiting()) {
        m_ctx.m_tasks.StopTasks({task});
    } else {
        m_ctx.m_tasks.MoveToEnd(task);
        m_ctx.m_tasks.StartTasks({task});
        m_pCategoryTree->SelectCategory(CTasksCatagoryTree::kAllTasks);
        RefreshTaskList();
        m_pTasksView->SelectFirstRow();
    }
    // Runs for every branch, so the row states reflect the stop or the start.
    RefreshTaskList();
    UpdateCommandState();
}

}  // namespace pellago
