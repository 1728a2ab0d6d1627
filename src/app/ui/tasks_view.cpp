/*
 * Sets up a row-selecting table over its own TaskListModel, with fixed row heights and preset
 * column widths. Selection is translated between rows and task pointers through the model's TaskAt
 * and RowOf. Double clicks and context-menu requests are re-emitted as task-level signals, the
 * latter with global coordinates.
 */
#include "tasks_view.h"

#include <QHeaderView>
#include <algorithm>

#include "progress_delegate.h"

namespace pellago {

namespace {

// Starting widths in pixels, one per column in model order.
constexpr int kColumnWidths[TaskListModel::kColumns] = {30, 300, 100, 150, 100, 100};

}  // namespace

CTasksView::CTasksView(QWidget* parent) : QTableView(parent) {
    setModel(&m_model);
    setItemDelegateForColumn(TaskListModel::kProgressColumn, new ProgressDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setShowGrid(false);
    setAlternatingRowColors(true);
    setWordWrap(false);
    setTextElideMode(Qt::ElideMiddle);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setIconSize(QSize(16, 16));
    verticalHeader()->hide();
    // Uniform rows: the view lays out 10,000 rows without asking each one.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Each row is the font height plus 10 pixels of padding.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 10);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int column = 0; column < TaskListModel::kColumns; ++column) setColumnWidth(column, kColumnWidths[column]);
    // The state column keeps its width; the others may be dragged.
    horizontalHeader()->setSectionResizeMode(TaskListModel::kStateColumn, QHeaderView::Fixed);
    horizontalHeader()->setStretchLastSection(true);
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        // A row with no task, where TaskAt returns null, is ignored.
        if (CTask* task = m_model.TaskAt(index.row())) emit taskActivated(task);
    });
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { emit contextMenuWanted(viewport()->mapToGlobal(position)); });
}

std::vector<CTask*> CTasksView::SelectedTasks() const {
    std::vector<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
    // selectedRows comes in selection order, not row order. Sorting gives the row order the header
    // promises.
    std::sort(rows.begin(), rows.end());
    std::vector<CTask*> tasks;
    for (int row : rows)
        if (CTask* task = m_model.TaskAt(row)) tasks.push_back(task);
    return tasks;
}

void CTasksView::SelectTasks(const std::vector<CTask*>& tasks) {
    QItemSelection rows;
    int first = -1;
    for (CTask* task : tasks) {
        int row = m_model.RowOf(task);
        // Tasks that are not in the model are skipped.
        if (row < 0) continue;
        rows.select(m_model.index(row, 0), m_model.index(row, TaskListModel::kColumns - 1));
        if (first < 0 || row < first) first = row;
    }
    if (first >= 0)
        selectionModel()->setCurrentIndex(m_model.index(first, TaskListModel::kNameColumn), QItemSelectionModel::NoUpdate);
    // An empty list, or one with no known tasks, clears the selection.
    selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void CTasksView::SelectFirstRow() {
    if (m_model.rowCount() == 0) return;
    selectRow(0);
    setCurrentIndex(m_model.index(0, TaskListModel::kNameColumn));
}

}  // namespace pellago
