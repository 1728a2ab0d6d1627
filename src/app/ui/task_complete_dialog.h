#pragma once
// The small window in the screen's bottom right corner that tells a
// download finished, with "Open File" and "Open Folder". Shown when the
// desktop has no notification service; it closes itself once it has been
// up five seconds and the mouse is not over it.
#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>

#include "shell/desktop_notifications.h"

class QLabel;
class QPushButton;

namespace pellago {

class LanguageTable;

class CTaskCompleteDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTimerIntervalMs = 1000;
    static constexpr qint64 kMinimumShownMs = 5000;

    CTaskCompleteDlg(const LanguageTable& texts, const CompletedTaskInfo& info, QWidget* parent = nullptr);

    // Milliseconds since the window was made, and the mouse position; tests
    // set their own.
    void SetClock(std::function<qint64()> fnElapsedMs) { m_fnElapsedMs = std::move(fnElapsedMs); }
    void SetCursorSource(std::function<QPoint()> fnCursor) { m_fnCursor = std::move(fnCursor); }
    // Right and bottom edges on those of the screen's work area.
    void PlaceInCorner();
    // The timer's work: closes once shown long enough and not under the mouse.
    void OnTimer();

    QPushButton* OpenFileButton() const { return m_pOpenFile; }
    QPushButton* OpenFolderButton() const { return m_pOpenFolder; }
    QString NameText() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    CompletedTaskInfo m_info;
    QElapsedTimer m_created;
    QTimer m_timer;
    std::function<qint64()> m_fnElapsedMs;
    std::function<QPoint()> m_fnCursor;
    QLabel* m_pName;
    QPushButton* m_pOpenFile;
    QPushButton* m_pOpenFolder;
};

}  // namespace pellago
