/*
 * Fills a three-column tree with one checkable row per non-padding torrent file, storing each
 * file's torrent index and byte size under kIndexRole. Because padding rows are dropped, row
 * numbers and file indexes can differ, and IndexOfRow maps a row back to its file. SetProgress and
 * CheckedIndexes both go through IndexOfRow to look up downloaded bytes or to report the checked
 * files.
 */
#include "torrent_file_list.h"

#include <QHeaderView>

#include "language_table.h"
#include "qt_text.h"
#include "task_formats.h"

namespace pellago {

namespace {

// Column numbers, in the same order as the header labels set in ApplyTexts.
enum Column { kName, kSize, kProgress };

}  // namespace

TorrentFileList::TorrentFileList(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(3);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    header()->setStretchLastSection(false);
    // The name column takes the spare width; size and progress keep fixed widths.
    header()->setSectionResizeMode(kName, QHeaderView::Stretch);
    setColumnWidth(kSize, 90);
    setColumnWidth(kProgress, 80);
}

void TorrentFileList::ApplyTexts(const LanguageTable& texts) {
    setHeaderLabels({texts.GetText(u"ID_TASK_NAME"_qs), texts.GetText(u"ID_TASK_SIZE"_qs),
                     texts.GetText(u"ID_TASK_PROGRESS"_qs)});
}

void TorrentFileList::SetFiles(const std::vector<TorrentFileEntry>& files, const std::set<int>& checked) {
    clear();
    // The rows are gathered first and added in a single call.
    QList<QTreeWidgetItem*> rows;
    for (const TorrentFileEntry& file : files) {
        // Skipped files leave gaps. For example, with a padding file at index 1, rows 0 and 1 hold
        // files 0 and 2.
        if (IsPaddingFile(file.m_strPath)) continue;
        auto* row = new QTreeWidgetItem;
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        row->setText(kName, ToQString(file.m_strPath));
        row->setToolTip(kName, row->text(kName));
        row->setText(kSize, FormatSize(file.m_nSize));
        row->setTextAlignment(kSize, Qt::AlignRight | Qt::AlignVCenter);
        // Every row starts at 0.00% until SetProgress runs.
        row->setText(kProgress, QString::asprintf("%.2f%%", 0.0));
        row->setTextAlignment(kProgress, Qt::AlignRight | Qt::AlignVCenter);
        row->setData(kName, kIndexRole, file.m_nIndex);
        // The size is kept in the item, so SetProgress needs only the downloaded bytes.
        row->setData(kSize, kIndexRole, QVariant::fromValue<qlonglong>(file.m_nSize));
        // Setting a check state is also what makes the name column show a box.
        row->setCheckState(kName, checked.count(file.m_nIndex) != 0 ? Qt::Checked : Qt::Unchecked);
        rows.push_back(row);
    }
    addTopLevelItems(rows);
}

void TorrentFileList::SetProgress(const std::deque<int64_t>& downloaded) {
    for (int row = 0; row < topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = topLevelItem(row);
        auto index = static_cast<size_t>(IndexOfRow(row));
        int64_t size = item->data(kSize, kIndexRole).toLongLong();
        // An index beyond the downloaded list counts as nothing downloaded.
        int64_t done = index < downloaded.size() ? downloaded[index] : 0;
        item->setText(kProgress, FileProgressText(done, size));
    }
}

std::set<int> TorrentFileList::CheckedIndexes() const {
    std::set<int> indexes;
    for (int row = 0; row < topLevelItemCount(); ++row)
        if (topLevelItem(row)->checkState(kName) == Qt::Checked) indexes.insert(IndexOfRow(row));
    return indexes;
}

void TorrentFileList::SetAllChecked(bool bChecked) {
    for (int row = 0; row < topLevelItemCount(); ++row)
        topLevelItem(row)->setCheckState(kName, bChecked ? Qt::Checked : Qt::Unchecked);
}

int TorrentFileList::IndexOfRow(int row) const {
    QTreeWidgetItem* item = topLevelItem(row);
    return item != nullptr ? item->data(kName, kIndexRole).toInt() : -1;
}

QString FileProgressText(int64_t downloaded, int64_t size) {
    // For example, 512 of 2048 bytes gives 25.00%. A size of 0 or less gives 100% when downloaded
    // is not negative, and 0% otherwise.
    double percent = size > 0 ? static_cast<double>(downloaded) * 100.0 / static_cast<double>(size)
                              : (downloaded >= 0 ? 100.0 : 0.0);
    return QString::asprintf("%.2f%%", percent);
}

}  // namespace pellago
