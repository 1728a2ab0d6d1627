#pragma once
// The property area below the task list. The general tab shows the task's
// source, its save path and its piece map; the files and peers tabs of
// torrent tasks join it later.
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>

#include "piece_map_view.h"

namespace pellago {

class CTask;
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
    CTaskPropertyTabView(const LanguageTable& texts, QWidget* parent = nullptr);
    void ShowTask(CTask* task);
    CTask* Task() const { return m_pTask; }
    void Refresh();
    void ApplyTexts();
    TaskGeneralInfoTab& GeneralTab() { return *m_pGeneral; }

private:
    const LanguageTable& m_texts;
    CTask* m_pTask = nullptr;
    TaskGeneralInfoTab* m_pGeneral;
};

}  // namespace pellago
