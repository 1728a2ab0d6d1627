#pragma once
// The media player window: plays a stream URL of the loopback server with
// Qt Multimedia while the file still downloads. Only one exists at a time
// (the main window sees to that); closing it destroys it.
#include <QDialog>
#include <QString>
#include <QUrl>

class QAudioOutput;
class QLabel;
class QMediaPlayer;
class QSlider;
class QToolButton;
class QVideoWidget;

namespace pellago {

// Picks Qt's FFmpeg media backend unless the environment names one; call
// before the application object exists. That backend reads an HTTP stream
// with range requests where the player seeks and waits for bytes still
// being downloaded; the GStreamer one needs more plugins for the same and
// gives up on slow ranges (docs/streaming.md).
void ChooseMediaBackend();

class CMediaPlayerDlg : public QDialog {
    Q_OBJECT
public:
    CMediaPlayerDlg(const QString& filePath, const QUrl& url, QWidget* parent = nullptr);
    ~CMediaPlayerDlg() override;

    QMediaPlayer* Player() const { return m_pPlayer; }
    QVideoWidget* Video() const { return m_pVideo; }
    bool IsFullScreen() const;
    void SetFullScreen(bool on);

signals:
    void closed();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void UpdateTime();

    QString m_strTitle;
    QMediaPlayer* m_pPlayer;
    QAudioOutput* m_pAudio = nullptr;  // none without a sound device
    QVideoWidget* m_pVideo;
    QWidget* m_pControls;
    QToolButton* m_pPlayButton;
    QToolButton* m_pFullScreenButton;
    QSlider* m_pPosition;
    QLabel* m_pTime;
    bool m_bSeeking = false;
};

}  // namespace pellago
