#pragma once
// The files tab of a torrent task: its files as check boxes with their
// progress. Checking and unchecking changes what the task downloads at
// once; padding files are never shown, so never chosen.
#include <QWidget>
#include <functional>
#include <set>
#include <vector>

#include "model/torrent_contents.h"

namespace pellago {

class CBittorrentTask;
class EngineInterface;
class LanguageTable;
class TorrentFileList;

class BitTorrentTaskPropertyTab : public QWidget {
    Q_OBJECT
public:
    // Called with the checked files' indexes when a person changed them.
    using SelectionHandler = std::function<void(CBittorrentTask*, const std::set<int>&)>;

    BitTorrentTaskPropertyTab(const LanguageTable& texts, EngineInterface& engine, QWidget* parent = nullptr);
    void SetSelectionHandler(SelectionHandler handler) { m_fnSelection = std::move(handler); }
    // A new task (or none): the rows follow its torrent's file list.
    void SetTask(CBittorrentTask* task);
    // Every second: progress texts, and the boxes when the choice changed elsewhere.
    void Refresh();
    void ApplyTexts();
    TorrentFileList& Files() { return *m_pFiles; }
    // Checks or unchecks every row, as the context menu does: one change.
    void SetAllChecked(bool checked);
    // The file's place on the disk; empty for an unknown row.
    QString FilePath(int row) const;

private:
    void ShowContextMenu(const QPoint& position);
    void ShowChecks(const std::set<int>& checked);
    void ReportChecks();

    const LanguageTable& m_texts;
    EngineInterface& m_engine;
    TorrentFileList* m_pFiles;
    CBittorrentTask* m_pTask = nullptr;
    std::vector<TorrentFileEntry> m_vecFiles;  // every file, torrent order
    bool m_bSingleFile = false;
    bool m_bUpdating = false;  // the boxes are being set by us, not by a person
    SelectionHandler m_fnSelection;
};

}  // namespace pellago
