#pragma once
// The ten-second countdown before the computer is switched off when all
// downloads are done; Cancel stops it.
#include <QDialog>
#include <QTimer>
#include <functional>

class QLabel;
class QPushButton;

namespace pellago {

class LanguageTable;

class CShutdownDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTimerIntervalMs = 1000;
    static constexpr int kCountdownSeconds = 10;

    // `fnShutdown` switches the computer off; it runs once, on the tick
    // that shows 0.
    CShutdownDlg(const LanguageTable& texts, std::function<void()> fnShutdown, QWidget* parent = nullptr);

    void OnTimer();
    int SecondsLeft() const { return m_nSecondsLeft; }
    QString SecondsText() const;
    bool IsCounting() const { return m_timer.isActive(); }
    QPushButton* CancelButton() const { return m_pCancel; }

public slots:
    // Cancel and the close box: the countdown ends, nothing else changes.
    void reject() override;

private:
    std::function<void()> m_fnShutdown;
    QTimer m_timer;
    int m_nSecondsLeft = kCountdownSeconds;
    QLabel* m_pSeconds;
    QPushButton* m_pCancel;
};

}  // namespace pellago
