#pragma once
// The property area below the task list. The general tab shows the task's
// source, its save path, its own speed limits (which a person may change)
// and its piece map; a torrent task adds its files (check boxes that change
// what it downloads) and its peers.
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTabWidget>
#include <functional>

#include "piece_map_view.h"
#include "torrent_files_tab.h"
#include "torrent_peers_tab.h"

namespace pellago {

class CTask;
class EngineInterface;
class LanguageTable;
struct TaskSpeedLimits;

class TaskGeneralInfoTab : public QWidget {
    Q_OBJECT
public:
    // Called with the task's new limits when a person changed them.
    using LimitsHandler = std::function<void(CTask*, const TaskSpeedLimits&)>;

    explicit TaskGeneralInfoTab(QWidget* parent = nullptr);
    void SetLimitsHandler(LimitsHandler handler) { m_fnLimits = std::move(handler); }
    // A new task (or none): the labels, source text and limits are set.
    void SetTask(CTask* task, const LanguageTable& texts);
    // Every second: the save path, the piece map, and the limits when they
    // changed elsewhere and no one is editing them.
    void Refresh();
    void ApplyTexts(const LanguageTable& texts);
    PieceMapView& PieceMap() { return *m_pPieceMap; }
    QString SourceText() const { return m_pSource->text(); }
    // KiB/s, 0 for none.
    QSpinBox& DownloadLimit() { return *m_pDownloadLimit; }
    QSpinBox& UploadLimit() { return *m_pUploadLimit; }

private:
    void ShowLimits();
    void ReportLimits();

    CTask* m_pTask = nullptr;
    QLabel* m_pSourceLabel;
    QLineEdit* m_pSource;
    QLabel* m_pSavePathLabel;
    QLineEdit* m_pSavePath;
    QLabel* m_pDownloadLimitLabel;
    QSpinBox* m_pDownloadLimit;
    QLabel* m_pUploadLimitLabel;
    QSpinBox* m_pUploadLimit;
    PieceMapView* m_pPieceMap;
    LimitsHandler m_fnLimits;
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
