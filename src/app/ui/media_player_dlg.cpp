/*
 * Plays one media URL in a resizable window: a video area above a row with a play/pause button, a
 * position slider in whole seconds, a time label and a full-screen button. The constructor builds
 * the widgets, wires the player's state, duration, position and error signals to them, and starts
 * playback at once. The slider and the player feed each other, and m_bSeeking holds back the
 * player's updates while the handle is dragged. Full screen is entered from the button, F11, the
 * maximise button or a double-click on the video. It is left with F11, Escape or a double-click,
 * and closing the window stops playback and emits closed.
 */
#include "media_player_dlg.h"

#include <QAudioOutput>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QAudioDevice>
#include <QSlider>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVideoWidget>

namespace pellago {

namespace {

// Formats milliseconds as hours:minutes:seconds with unpadded hours and the sub-second rest
// dropped; 3725000 ms gives 3725 s and so "1:02:05".
QString Clock(qint64 ms) {
    qint64 seconds = ms / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

// Sets the variable only when it is unset or empty, so a backend already named in the environment
// wins.
void ChooseMediaBackend() {
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

CMediaPlayerDlg::CMediaPlayerDlg(const QString& filePath, const QUrl& url, QWidget* parent)
    : QDialog(parent), m_strTitle(filePath) {
    setObjectName(QStringLiteral("mediaPlayer"));
    setWindowTitle(filePath);
    // Makes the dialog a top-level window with minimise, maximise and close buttons; changeEvent
    // turns maximising into full screen.
    setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    // Closing deletes the dialog, which runs the destructor and so stops the player.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(800, 520);

    m_pVideo = new QVideoWidget(this);
    m_pVideo->setObjectName(QStringLiteral("video"));
    m_pVideo->installEventFilter(this);
    m_pPlayButton = new QToolButton(this);
    // Starts with the pause icon because the constructor ends by calling play(); after that,
    // playbackStateChanged keeps the icon right.
    m_pPlayButton->setIcon(style()->standardIcon(QStyle::SP_MediaPause));
    m_pFullScreenButton = new QToolButton(this);
    m_pFullScreenButton->setIcon(style()->standardIcon(QStyle::SP_TitleBarMaxButton));
    m_pPosition = new QSlider(Qt::Horizontal, this);
    m_pPosition->setObjectName(QStringLiteral("position"));
    m_pTime = new QLabel(this);

    m_pControls = new QWidget(this);
    auto* controls = new QHBoxLayout(m_pControls);
    controls->setContentsMargins(4, 0, 4, 4);
    controls->addWidget(m_pPlayButton);
    controls->addWidget(m_pPosition, 1);
    controls->addWidget(m_pTime);
    controls->addWidget(m_pFullScreenButton);
    // The video takes all spare height (stretch 1), and there are no margins or spacing, so the
    // picture reaches the window edges.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_pVideo, 1);
    layout->addWidget(m_pControls);

    m_pPlayer = new QMediaPlayer(this);
    // Qt 6.4's FFmpeg backend writes sound to a device it failed to open
    // when the system has none (no sound server running) and crashes; the
    // picture plays without it.
    if (!QMediaDevices::defaultAudioOutput().isNull()) {
        // Without a default output device this branch is skipped, m_pAudio stays null and playback
        // is silent.
        m_pAudio = new QAudioOutput(this);
        m_pPlayer->setAudioOutput(m_pAudio);
    }
    m_pPlayer->setVideoOutput(m_pVideo);

    connect(m_pPlayButton, &QToolButton::clicked, this, [this] {
        // The button toggles: it pauses while playing and otherwise plays, from paused or stopped.
        if (m_pPlayer->playbackState() == QMediaPlayer::PlayingState)
            m_pPlayer->pause();
        else
            m_pPlayer->play();
    });
    connect(m_pPlayer, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        bool playing = state == QMediaPlayer::PlayingState;
        // The icon shows what the next click will do. Going back to playing restores the bare
        // title, which clears any error text that errorOccurred appended.
        m_pPlayButton->setIcon(style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
        if (playing) setWindowTitle(m_strTitle);
    });
    connect(m_pFullScreenButton, &QToolButton::clicked, this, [this] { SetFullScreen(true); });
    connect(m_pPlayer, &QMediaPlayer::durationChanged, this, [this](qint64 duration) {
        // The slider counts whole seconds: a 90500 ms duration gives the range 0 to 90.
        m_pPosition->setRange(0, static_cast<int>(duration / 1000));
        UpdateTime();
    });
    connect(m_pPlayer, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
        // While the handle is held, the player's position reports must not pull it back from under
        // the mouse; the time label still follows the player.
        if (!m_bSeeking) m_pPosition->setValue(static_cast<int>(position / 1000));
        UpdateTime();
    });
    // A drag is handled as a press and a release: only the release seeks, to the slider's seconds
    // times 1000.
    connect(m_pPosition, &QSlider::sliderPressed, this, [this] { m_bSeeking = true; });
    connect(m_pPosition, &QSlider::sliderReleased, this, [this] {
        m_bSeeking = false;
        m_pPlayer->setPosition(static_cast<qint64>(m_pPosition->value()) * 1000);
    });
    // A seek asks the server for a range where the play position lands.
    connect(m_pPosition, &QSlider::actionTriggered, this, [this](int action) {
        // Clicks on the groove and key steps arrive as actions other than SliderMove and seek at
        // once. sliderPosition() already holds the target when this signal fires, before value()
        // changes. Dragging is left to the release handler, so a drag does not seek on every step.
        if (action != QAbstractSlider::SliderMove)
            m_pPlayer->setPosition(static_cast<qint64>(m_pPosition->sliderPosition()) * 1000);
    });
    connect(m_pPlayer, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& text) {
        // Errors show in the title; the next change to playing restores it.
        setWindowTitle(m_strTitle + QStringLiteral(" - ") + text);
    });

    // The source is set only after all connections, so the first duration and state signals reach
    // the widgets.
    m_pPlayer->setSource(url);
    m_pPlayer->play();
}

// Stops the player before the dialog's child objects are destroyed.
CMediaPlayerDlg::~CMediaPlayerDlg() { m_pPlayer->stop(); }

bool CMediaPlayerDlg::IsFullScreen() const { return isFullScreen(); }

// The whole window goes full screen with its controls hidden; the video
// widget stays its child (made a window of its own, it leaves its backing
// store behind when it comes back).
void CMediaPlayerDlg::SetFullScreen(bool on) {
    // Nothing happens when the window is already in the requested state, so repeated calls do not
    // show it again.
    if (on == IsFullScreen()) return;
    // The control row is hidden before the switch, so the full-screen picture fills the screen,
    // and it is shown again on the way back.
    m_pControls->setVisible(!on);
    if (on)
        showFullScreen();
    else
        showNormal();
}

void CMediaPlayerDlg::UpdateTime() {
    // Produces "position / duration", for example "0:01:05 / 1:30:00"; it runs on every position
    // and duration change.
    m_pTime->setText(Clock(m_pPlayer->position()) + QStringLiteral(" / ") + Clock(m_pPlayer->duration()));
}

void CMediaPlayerDlg::changeEvent(QEvent* event) {
    // Maximising means full screen, as the player always did.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized)) {
        // Clears the maximised flag before going full screen, so the maximise button leads to full
        // screen instead of a maximised window.
        setWindowState(windowState() & ~Qt::WindowMaximized);
        SetFullScreen(true);
    }
    QDialog::changeEvent(event);
}

void CMediaPlayerDlg::closeEvent(QCloseEvent* event) {
    // Playback stops before closed() is emitted, so receivers see a stopped player; the base
    // handler then accepts the close.
    m_pPlayer->stop();
    emit closed();
    QDialog::closeEvent(event);
}

void CMediaPlayerDlg::keyPressEvent(QKeyEvent* event) {
    // F11 toggles in either state. Escape is taken here only in full screen; otherwise it goes on
    // to QDialog, whose Escape handling rejects the dialog.
    if (event->key() == Qt::Key_F11 || (event->key() == Qt::Key_Escape && IsFullScreen())) {
        // Escape leaves full screen first; only then does it close the window.
        SetFullScreen(!IsFullScreen());
        return;
    }
    QDialog::keyPressEvent(event);
}

bool CMediaPlayerDlg::eventFilter(QObject* watched, QEvent* event) {
    // Events on the video widget are filtered before the widget sees them. In full screen, Escape
    // or a double-click leaves it; otherwise a double-click enters it. Consumed events return
    // true, and everything else falls through to QDialog.
    if (watched == m_pVideo && IsFullScreen()) {
        bool escape = event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape;
        if (escape || event->type() == QEvent::MouseButtonDblClick) {
            SetFullScreen(false);
            return true;
        }
    } else if (watched == m_pVideo && event->type() == QEvent::MouseButtonDblClick) {
        SetFullScreen(true);
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace pellago
