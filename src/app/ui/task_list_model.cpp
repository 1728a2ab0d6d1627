/*
 * Reads each task's raw values into TaskRowFacts and formats them into a TaskRowView, keeping both
 * in a per-row cache that data() serves from. Refresh fits the rows to the task list and skips
 * rows whose facts are unchanged. It reformats the rest and signals dataChanged only when the
 * formatted view differs. The engine scope also skips rows whose task neither has nor had an
 * engine task. Name-column icons are looked up on demand from the view's icon key through a cache.
 */
#include "task_list_model.h"

#include <algorithm>

#include "app_icons.h"
#include "language_table.h"
#include "model/task.h"
#include "qt_text.h"
#include "task_formats.h"

namespace pellago {

// Running states are tested first, so a running task always shows downloading, seeding or
// starting; a task that is not running, waiting, completed, errored or stopped shows as new.
int StateImageOf(CTask& task) {
    TaskState state = task.GetState();
    if (task.IsRunning()) {
        if (state == kTaskDownloading) return kStateImageDownloading;
        if (state == kTaskSeeding) return kStateImageSeeding;
        return kStateImageStarting;
    }
    if (task.IsWaiting()) return kStateImageQueued;
    if (task.IsCompleted()) return kStateImageCompleted;
    if (state == kTaskError) return kStateImageError;
    if (state == kTaskStopped) return kStateImageStopped;
    return kStateImageNew;
}

TaskRowFacts ReadRowFacts(CTask& task) {
    TaskRowFacts facts;
    facts.m_nStateImage = StateImageOf(task);
    facts.m_nType = task.m_nType;
    facts.m_bRunning = task.IsRunning();
    facts.m_bCompleted = task.IsCompleted();
    facts.m_strName = task.GetName();
    facts.m_nTotal = task.GetTotalSize();
    facts.m_nDownloaded = task.GetDownloadedBytes();
    // A task that is not running gets a rate of 0 and a permille of -1, so its facts stay equal
    // across ticks.
    facts.m_nRate = facts.m_bRunning ? task.GetDownloadSpeed() : 0;
    facts.m_nCheckPermille = facts.m_bRunning ? task.GetCheckPermille() : -1;
    // Only completed URL tasks read the path; for all other tasks it stays empty and cannot make
    // the facts differ.
    if (facts.m_bCompleted && task.m_nType == kTaskTypeUrl) facts.m_strFullPath = task.GetFullPath();
    return facts;
}

TaskRowView FormatRowView(const TaskRowFacts& facts, const QString& checking) {
    TaskRowView view;
    view.m_nStateImage = facts.m_nStateImage;
    const QString name = ToQString(facts.m_strName);
    // The first letter picks the icon source in FileIconOf: T is the fixed torrent icon, P the
    // file on disk, N a lookup by name.
    if (facts.m_nType == kTaskTypeBittorrent) view.m_strIconKey = u"T"_qs;
    else if (facts.m_bCompleted) view.m_strIconKey = u'P' + ToQString(facts.m_strFullPath);
    else view.m_strIconKey = u'N' + name;

    const int64_t total = facts.m_nTotal;
    const int64_t downloaded = facts.m_nDownloaded;
    view.m_dProgress = ProgressPercent(total, downloaded, facts.m_bCompleted && facts.m_nType == kTaskTypeUrl);
    view.m_texts[0] = name;
    // An unknown size (-1) shows the bytes downloaded so far instead.
    view.m_texts[1] = FormatSize(total == -1 ? downloaded : total);
    view.m_texts[2] = view.m_dProgress < 0 ? QString() : QString::asprintf("%.2f%%", view.m_dProgress);
    if (facts.m_nCheckPermille >= 0) {
        // Nothing is fetched while the files are checked, so a speed and a
        // time left would say nothing; the last column is the widest.
        const QString word = checking.isEmpty() ? LanguageTable().GetText(kCheckingFilesKey) : checking;
        // The permille is capped at 1000 and divided with integer division, so 427 shows 42%; the
        // speed column stays empty on this path.
        view.m_texts[4] = word + u' ' + QString::number(std::min(facts.m_nCheckPermille, 1000) / 10) + u'%';
        return view;
    }
    view.m_texts[3] = facts.m_bRunning ? FormatRate(facts.m_nRate) : QString();
    view.m_texts[4] = FormatRemaining(facts.m_bRunning, facts.m_nRate, total, downloaded);
    return view;
}

// Starts with the checking text from a default-built LanguageTable until SetCheckingText supplies
// the current language's.
TaskListModel::TaskListModel(QObject* parent)
    : QAbstractTableModel(parent), m_strChecking(LanguageTable().GetText(kCheckingFilesKey)) {}

int TaskListModel::Refresh(const std::list<CTask*>& tasks, Scope scope) {
    const int wanted = static_cast<int>(tasks.size());
    const int current = static_cast<int>(m_rows.size());
    // Rows are only trimmed or appended at the end. The rows in between are reused and compared
    // against the task they held before, so a task that moves to another row counts as changed.
    if (wanted < current) {
        beginRemoveRows({}, wanted, current - 1);
        m_rows.resize(static_cast<size_t>(wanted));
        endRemoveRows();
    } else if (wanted > current) {
        beginInsertRows({}, current, wanted - 1);
        m_rows.resize(static_cast<size_t>(wanted));
        endInsertRows();
    }
    int changed = 0;
    int row = 0;
    for (CTask* task : tasks) {
        Row& cached = m_rows[static_cast<size_t>(row)];
        // A row read while its task had an engine task is read once more
        // after the task let it go (stopped, or done seeding on the tick),
        // so it shows what the stored record says from then on.
        if (scope == Scope::kEngineRows && cached.m_pTask == task && !cached.m_bEngineTask &&
            task->m_hEngineTask == nullptr) {
            ++row;
            continue;
        }
        // Reached for every row in kAllRows, and in kEngineRows for rows with a new task or with
        // an engine task now or at the last read.
        TaskRowFacts facts = ReadRowFacts(*task);
        // Recorded before the comparison so the next engine-scope refresh knows whether this row
        // may be skipped.
        cached.m_bEngineTask = task->m_hEngineTask != nullptr;
        // With the same task and the same facts, the cached view is already right.
        if (cached.m_pTask == task && cached.m_facts == facts) {
            ++row;
            continue;
        }
        TaskRowView view = FormatRowView(facts, m_strChecking);
        // Facts can move while the shown texts stay (a few bytes more of a
        // gigabyte): only a different picture is signalled.
        bool differs = cached.m_pTask != task || !(cached.m_view == view);
        // Facts are stored even when the view is unchanged, so the next tick compares against the
        // latest values.
        cached.m_pTask = task;
        cached.m_facts = std::move(facts);
        if (differs) {
            cached.m_view = std::move(view);
            emit dataChanged(index(row, 0), index(row, kColumns - 1));
            ++changed;
        }
        ++row;
    }
    return changed;
}

void TaskListModel::SetHeaders(const QStringList& headers) {
    m_headers = headers;
    // Only sections 1 to 5 carry text; headerData maps section n to m_headers[n-1].
    emit headerDataChanged(Qt::Horizontal, 0, kColumns - 1);
}

void TaskListModel::SetCheckingText(const QString& text) {
    if (text == m_strChecking) return;
    m_strChecking = text;
    for (size_t i = 0; i < m_rows.size(); ++i) {
        Row& row = m_rows[i];
        // Only rows that show the checking status are reformatted, from their stored facts; no
        // task is read.
        if (row.m_pTask == nullptr || row.m_facts.m_nCheckPermille < 0) continue;
        row.m_view = FormatRowView(row.m_facts, m_strChecking);
        const int r = static_cast<int>(i);
        emit dataChanged(index(r, 0), index(r, kColumns - 1));
    }
}

CTask* TaskListModel::TaskAt(int row) const {
    // A row out of range gives nullptr.
    return row >= 0 && row < static_cast<int>(m_rows.size()) ? m_rows[static_cast<size_t>(row)].m_pTask : nullptr;
}

std::vector<CTask*> TaskListModel::Tasks() const {
    std::vector<CTask*> tasks;
    tasks.reserve(m_rows.size());
    for (const Row& row : m_rows) tasks.push_back(row.m_pTask);
    return tasks;
}

int TaskListModel::RowOf(const CTask* task) const {
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].m_pTask == task) return static_cast<int>(i);
    return -1;
}

void TaskListModel::RemoveTasks(const std::vector<CTask*>& tasks) {
    // Going from the last row down keeps the indexes still to be visited valid after each erase;
    // each removal is signalled on its own.
    for (int row = static_cast<int>(m_rows.size()) - 1; row >= 0; --row) {
        if (std::find(tasks.begin(), tasks.end(), m_rows[static_cast<size_t>(row)].m_pTask) == tasks.end()) continue;
        beginRemoveRows({}, row, row);
        m_rows.erase(m_rows.begin() + row);
        endRemoveRows();
    }
}

int TaskListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int TaskListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QIcon TaskListModel::FileIconOf(const TaskRowView& view) const {
    const QString& key = view.m_strIconKey;
    if (key.startsWith(u'T')) return TorrentFileIcon();
    if (key.startsWith(u'P')) {
        QIcon icon = m_icons.IconForPath(key.mid(1));
        // When the path yields no icon, the icon is looked up by the task's name in the first
        // text.
        return icon.isNull() ? m_icons.IconForName(view.m_texts[0]) : icon;
    }
    return m_icons.IconForName(key.mid(1));
}

QVariant TaskListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(m_rows.size())) return {};
    const TaskRowView& view = m_rows[static_cast<size_t>(index.row())].m_view;
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        if (column == kStateColumn || column == kProgressColumn) return {};
        // Texts start at the name column: column 1 reads m_texts[0] and column 5 reads m_texts[4].
        // Columns 0 and 3 give no text because they are drawn from the state icon and the progress
        // role.
        return view.m_texts[static_cast<size_t>(column - 1)];
    case Qt::ToolTipRole:
        return column == kNameColumn ? QVariant(view.m_texts[0]) : QVariant();
    case Qt::DecorationRole:
        if (column == kStateColumn) return StateIcon(view.m_nStateImage);
        if (column == kNameColumn) return FileIconOf(view);
        return {};
    case kProgressRole:
        return column == kProgressColumn ? QVariant(view.m_dProgress) : QVariant();
    case Qt::TextAlignmentRole:
        if (column == kSizeColumn || column == kSpeedColumn || column == kRemainingColumn)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    default:
        return {};
    }
}

QVariant TaskListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Section 0 and sections past the list give nothing; with 5 headers, section 5 returns
    // m_headers[4].
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section <= 0 || section > m_headers.size())
        return {};
    return m_headers[section - 1];
}

}  // namespace pellago
