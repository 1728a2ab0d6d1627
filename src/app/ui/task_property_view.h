#pragma once
// The property area below the task list. The general tab shows the task's
// source, its save path and its piece map; a torrent task adds its files
// (check boxes that change what it downloads) and its peers.
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>

#include "piece_map_view.h"
#include "torrent_files_tab.h"
#include "torrent_peers_tab.h"

namespace pellago {

class CTask;
class EngineInterface;
class LanguageTable;

class TaskGeneralInfoTab : public QWidget {
    Q_OBJECT
public:
    explicit TaskGeneralInfoTab(QWidget* parent = nullptr);
    // A new task (or none): the labels and source text are set.
    void SetTask(CTask* task, const LanguageTable& texts);
    // Every second: the save path and the piece map.
    void Refresh();
    void ApplyTexts(const LanguageTable& texts);
    PieceMapView& PieceMap() { return *m_pPieceMap; }
    QString SourceText() const { return m_pSource->text(); }

private:
    CTask* m_pTask = nullptr;
    QLabel* m_pSourceLabel;
    QLineEdit* m_pSource;
    QLabel* m_pSavePathLabel;
    QLineEdit* m_pSavePath;
    PieceMapView* m_pPieceMap;
};

class CTaskPropertyTabView : public QTabWidget {
    Q_OBJECT
public:
    CTaskPropertyTabView(const LanguageTable& texts, EngineInterface& engine, QWidget* parent = nullptr);
    void ShowTask(CTask* task);
    CTask* Task() const { return m_pTask; }
    // Every second and when the selection changed: each tab in place.
    void Refresh();
    void ApplyTexts();
    TaskGeneralInfoTab& GeneralTab() { return *m_pGeneral; }
    BitTorrentTaskPropertyTab& FilesTab() { return *m_pFiles; }
    BitTorrentTaskPeerTab& PeersTab() { return *m_pPeers; }

private:
    void RefreshPeers();

    const LanguageTable& m_texts;
    CTask* m_pTask = nullptr;
    TaskGeneralInfoTab* m_pGeneral;
    BitTorrentTaskPropertyTab* m_pFiles;
    BitTorrentTaskPeerTab* m_pPeers;
};

}  // namespace pellago
