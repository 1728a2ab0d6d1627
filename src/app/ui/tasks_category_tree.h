#pragma once
// The category tree left of the task list: all tasks, with the running,
// queued, completed and stopped ones below.
#include <QTreeWidget>

namespace pellago {

class LanguageTable;

class CTasksCatagoryTree : public QTreeWidget {
    Q_OBJECT
public:
    enum Category { kAllTasks = 0, kRunningTasks = 1, kCompletedTasks = 2, kStoppedTasks = 3, kQueuedTasks = 4 };

    explicit CTasksCatagoryTree(QWidget* parent = nullptr);
    Category SelectedCategory() const;
    void SelectCategory(Category category);
    void ApplyTexts(const LanguageTable& texts);

signals:
    void categoryChanged();

private:
    QTreeWidgetItem* ItemOf(Category category) const;
};

}  // namespace pellago
