/*
 * Shows a torrent task's files in a TorrentFileList and turns a person's check-box changes into
 * calls to the selection handler. m_bUpdating is raised while the code itself sets boxes, in
 * SetTask, ShowChecks and SetAllChecked, so the itemChanged connection reports only changes a
 * person makes. The file list is read from the torrent through TorrentContents in SetTask. Refresh
 * then updates the progress and resyncs the boxes from the task's selected set.
 */
#include "torrent_files_tab.h"

#include <QMenu>
#include <QScopedValueRollback>
#include <QVBoxLayout>

#include "language_table.h"
#include "model/bittorrent_task.h"
#include "model/text_convert.h"
#include "qt_text.h"
#include "shell/file_manager.h"
#include "torrent_file_list.h"

namespace pellago {

BitTorrentTaskPropertyTab::BitTorrentTaskPropertyTab(const LanguageTable& texts, EngineInterface& engine,
                                                     QWidget* parent)
    : QWidget(parent), m_texts(texts), m_engine(engine), m_pFiles(new TorrentFileList(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pFiles);
    m_pFiles->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_pFiles, &QWidget::customContextMenuRequested, this, &BitTorrentTaskPropertyTab::ShowContextMenu);
    // itemChanged also fires for text changes. Only column 0, the check box, counts, and only when
    // the code is not setting it.
    connect(m_pFiles, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem*, int column) {
        if (column == 0 && !m_bUpdating) ReportChecks();
    });
    ApplyTexts();
}

void BitTorrentTaskPropertyTab::SetTask(CBittorrentTask* task) {
    // QScopedValueRollback restores the flag on every return, including the early one.
    QScopedValueRollback<bool> updating(m_bUpdating, true);
    m_pTask = task;
    m_vecFiles.clear();
    m_bSingleFile = false;
    if (task == nullptr) {
        m_pFiles->clear();
        return;
    }
    // The file list is read once per task from its torrent source. FilePath later reads m_vecFiles
    // rather than asking again.
    TorrentContents contents(m_engine, task->m_createParameter.m_strSource);
    m_vecFiles = contents.Files();
    // A torrent of one file under its own name is that file, not a folder.
    m_bSingleFile = m_vecFiles.size() == 1 && m_vecFiles.front().m_strPath == contents.Name();
    // The boxes come from the task's stored selection, and the progress from its per-file
    // downloaded bytes.
    m_pFiles->SetFiles(m_vecFiles, task->m_createParameter.m_setSelectedFiles);
    m_pFiles->SetProgress(task->m_downloadInfo.m_deqFileDownloaded);
}

void BitTorrentTaskPropertyTab::Refresh() {
    if (m_pTask == nullptr) return;
    // Texts equal to the ones shown are not set again: nothing repaints.
    m_pFiles->SetProgress(m_pTask->m_downloadInfo.m_deqFileDownloaded);
    const std::set<int>& chosen = m_pTask->m_createParameter.m_setSelectedFiles;
    // Sets compare by content, so the boxes are rewritten only when the task's choice differs from
    // the shown one.
    if (m_pFiles->CheckedIndexes() != chosen) ShowChecks(chosen);
}

void BitTorrentTaskPropertyTab::ApplyTexts() { m_pFiles->ApplyTexts(m_texts); }

void BitTorrentTaskPropertyTab::ShowChecks(const std::set<int>& checked) {
    QScopedValueRollback<bool> updating(m_bUpdating, true);
    for (int row = 0; row < m_pFiles->topLevelItemCount(); ++row)
        m_pFiles->topLevelItem(row)->setCheckState(
            0, checked.count(m_pFiles->IndexOfRow(row)) != 0 ? Qt::Checked : Qt::Unchecked);
}

void BitTorrentTaskPropertyTab::ReportChecks() {
    if (m_pTask != nullptr && m_fnSelection) m_fnSelection(m_pTask, m_pFiles->CheckedIndexes());
}

QString BitTorrentTaskPropertyTab::FilePath(int row) const {
    int index = m_pFiles->IndexOfRow(row);
    // No task, row -1, or an index past the file list gives an empty path, which disables the open
    // items in the menu.
    if (m_pTask == nullptr || index < 0 || static_cast<size_t>(index) >= m_vecFiles.size()) return {};
    std::u16string base = m_pTask->GetSavePath();
    // For a single-file torrent, the save path itself is the file's path.
    if (m_bSingleFile) return ToQString(base);
    // For several files, the path is the save path, a slash, then the file's path inside the
    // torrent.
    return ToQString(WithTrailingSlash(base) + m_vecFiles[static_cast<size_t>(index)].m_strPath);
}

void BitTorrentTaskPropertyTab::ShowContextMenu(const QPoint& position) {
    if (m_pTask == nullptr) return;
    QTreeWidgetItem* item = m_pFiles->itemAt(position);
    // A click outside any row gives an empty path.
    const QString path = item != nullptr ? FilePath(m_pFiles->indexOfTopLevelItem(item)) : QString();
    QMenu menu(this);
    QAction* open = menu.addAction(m_texts.GetText(u"ID_CONTEXT_MENU_OPEN_FILE"_qs));
    QAction* folder = menu.addAction(m_texts.GetText(u"ID_CONTEXT_MENU_OPEN_FOLDER"_qs));
    menu.addSeparator();
    QAction* all = menu.addAction(m_texts.GetText(u"ID_DLG_SELECT_ALL"_qs));
    QAction* none = menu.addAction(m_texts.GetText(u"ID_DLG_SELECT_NONE"_qs));
    open->setEnabled(!path.isEmpty());
    folder->setEnabled(!path.isEmpty());
    // exec blocks until the menu closes and returns the chosen action, or null when dismissed,
    // which matches no branch.
    QAction* chosen = menu.exec(m_pFiles->viewport()->mapToGlobal(position));
    if (chosen == open) {
        OpenWithDesktop(path);
    } else if (chosen == folder) {
        ShowInFileManager(path);
    } else if (chosen == all || chosen == none) {
        SetAllChecked(chosen == all);
    }
}

void BitTorrentTaskPropertyTab::SetAllChecked(bool checked) {
    {
        QScopedValueRollback<bool> updating(m_bUpdating, true);
        m_pFiles->SetAllChecked(checked);
    }
    ReportChecks();  // once for the whole change
}

}  // namespace pellago
