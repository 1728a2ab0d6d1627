#pragma once
// The task list: a table over TaskListModel with the progress column drawn
// by ProgressDelegate.
#include <QTableView>
#include <vector>

#include "task_list_model.h"

namespace pellago {

class CTasksView : public QTableView {
    Q_OBJECT
public:
    explicit CTasksView(QWidget* parent = nullptr);

    TaskListModel& Model() { return m_model; }
    // In row order.
    std::vector<CTask*> SelectedTasks() const;
    void SelectFirstRow();
    // Exactly these tasks' rows, the first of them current.
    void SelectTasks(const std::vector<CTask*>& tasks);

signals:
    void taskActivated(CTask* task);
    void contextMenuWanted(const QPoint& globalPosition);

private:
    TaskListModel m_model;
};

}  // namespace pellago
