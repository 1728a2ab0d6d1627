#pragma once
// A torrent's files as a check-box list with the columns name, size and
// progress. Padding files are never shown; each row keeps the torrent's
// own file index, so the indexes of the checked rows are the selection.
#include <QTreeWidget>
#include <deque>
#include <set>
#include <vector>

#include "model/torrent_contents.h"

namespace pellago {

class LanguageTable;

class TorrentFileList : public QTreeWidget {
    Q_OBJECT
public:
    static constexpr int kIndexRole = Qt::UserRole + 1;

    explicit TorrentFileList(QWidget* parent = nullptr);
    void ApplyTexts(const LanguageTable& texts);

    // Rows for the listed files (padding files dropped here as well), the
    // given indexes checked, every progress 0.
    void SetFiles(const std::vector<TorrentFileEntry>& files, const std::set<int>& checked);
    // Progress of each row from the downloaded bytes per file (torrent order).
    void SetProgress(const std::deque<int64_t>& downloaded);
    std::set<int> CheckedIndexes() const;
    void SetAllChecked(bool bChecked);
    // The row's file index, or -1.
    int IndexOfRow(int row) const;
};

// "%.2f%%" of the downloaded bytes over the size; a file of no bytes is
// complete as soon as it exists.
QString FileProgressText(int64_t downloaded, int64_t size);

}  // namespace pellago
