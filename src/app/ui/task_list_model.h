#pragma once
// The task list as a table model. Refresh() reads the task objects, builds
// each row's values, compares them with the row's cache and signals
// dataChanged only for rows that differ: a tick where nothing moved
// repaints nothing.
#include <QAbstractTableModel>
#include <QIcon>
#include <QStringList>
#include <array>
#include <list>
#include <string>
#include <vector>

#include "file_icon_cache.h"

namespace pellago {

class CTask;

// Everything a row shows, as computed from its task.
struct TaskRowView {
    int m_nStateImage = 0;
    QString m_strIconKey;  // "T" torrent, "N" + name, "P" + path
    double m_dProgress = -1;  // percent, -1 no bar
    std::array<QString, 5> m_texts;  // name, size, progress, speed, remaining

    bool operator==(const TaskRowView&) const = default;
};

// The raw values a row is made from. Formatting them into texts costs more
// than reading them, so a row is formatted only when these changed.
struct TaskRowFacts {
    int m_nStateImage = -1;
    int m_nType = 0;
    bool m_bRunning = false;
    bool m_bCompleted = false;
    int64_t m_nTotal = 0;
    int64_t m_nDownloaded = 0;
    int64_t m_nRate = 0;
    int m_nCheckPermille = -1;  // running torrent tasks checking their folder's files
    std::u16string m_strName;
    std::u16string m_strFullPath;  // completed URL tasks only: their icon is the file's

    bool operator==(const TaskRowFacts&) const = default;
};

// The state image of the list's first column.
int StateImageOf(CTask& task);
TaskRowFacts ReadRowFacts(CTask& task);
// The language table's key of the status a checking torrent task shows in
// place of its speed and remaining time ("Checking files 42%").
inline const QString kCheckingFilesKey = QStringLiteral("ID_TASK_CHECKING_FILES");
// `checking` is the text of kCheckingFilesKey; empty: the program's English.
TaskRowView FormatRowView(const TaskRowFacts& facts, const QString& checking = {});
inline TaskRowView ComputeRowView(CTask& task) { return FormatRowView(ReadRowFacts(task)); }

class TaskListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { kStateColumn, kNameColumn, kSizeColumn, kProgressColumn, kSpeedColumn, kRemainingColumn, kColumns };
    static constexpr int kProgressRole = Qt::UserRole;  // double, -1 no bar

    // Which rows Refresh reads from their tasks.
    enum class Scope {
        kAllRows,
        // The timer's: rows whose task has an engine task, or had one when
        // its row was last read, and rows that show another task than
        // before. A task without an engine task answers from its stored
        // record, which only the window's own commands change, and they
        // refresh all rows: at 10,000 tasks most rows are such tasks.
        kEngineRows,
    };

    explicit TaskListModel(QObject* parent = nullptr);

    // Makes the rows show these tasks, in order. Returns how many rows
    // were signalled as changed.
    int Refresh(const std::list<CTask*>& tasks, Scope scope = Scope::kAllRows);
    // Header texts of columns 1..5 (column 0 has none).
    void SetHeaders(const QStringList& headers);
    // The text of kCheckingFilesKey in the current language; rows that
    // show it are redrawn.
    void SetCheckingText(const QString& text);

    CTask* TaskAt(int row) const;
    // The rows' tasks, in row order.
    std::vector<CTask*> Tasks() const;
    int RowOf(const CTask* task) const;
    // Drops rows before their tasks are deleted; the view never reads a
    // task again through them.
    void RemoveTasks(const std::vector<CTask*>& tasks);
    const TaskRowView& RowView(int row) const { return m_rows[static_cast<size_t>(row)].m_view; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    struct Row {
        CTask* m_pTask = nullptr;
        bool m_bEngineTask = false;  // the task had an engine task when the row was read
        TaskRowFacts m_facts;
        TaskRowView m_view;
    };
    QIcon FileIconOf(const TaskRowView& view) const;

    std::vector<Row> m_rows;
    QStringList m_headers;
    QString m_strChecking;
    mutable FileIconCache m_icons;
};

}  // namespace pellago
