/*
 * Counts down once a second from kCountdownSeconds, in a window with a warning, the seconds left
 * and Cancel, centred on the primary screen. When the count reaches 0 the timer stops and the
 * shutdown callback runs once. Cancel or the close box stop the timer and close the window. The
 * window deletes itself on close, so it must be created with new and not used after it closes.
 */
#include "shutdown_dialog.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "app_icons.h"
#include "language_table.h"

namespace pellago {

CShutdownDlg::CShutdownDlg(const LanguageTable& texts, std::function<void()> fnShutdown, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_fnShutdown(std::move(fnShutdown)),
      m_pSeconds(new QLabel(this)),
      m_pCancel(new QPushButton(this)) {
    setObjectName(u"shutdownDialog"_qs);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(ApplicationIcon());
    setWindowTitle(texts.GetText(u"ID_SHUTDOWN_COMPUTER"_qs));
    m_pCancel->setText(texts.GetText(u"ID_DLG_CANCEL"_qs));
    // Cancel is the default button, so Return stops the countdown.
    m_pCancel->setDefault(true);
    m_pSeconds->setObjectName(u"seconds"_qs);
    m_pSeconds->setText(SecondsText());

    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    auto* warning = new QLabel(texts.GetText(u"ID_WILL_SHUTDOWN_COMPUTER"_qs), this);
    warning->setWordWrap(true);
    warning->setMinimumWidth(280);
    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addWidget(warning, 1);
    auto* countdown = new QHBoxLayout;
    countdown->addWidget(new QLabel(texts.GetText(u"ID_SHUTDOWN_TIME_LEFT"_qs), this));
    countdown->addWidget(m_pSeconds);
    countdown->addStretch(1);
    countdown->addWidget(m_pCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(countdown);

    connect(m_pCancel, &QPushButton::clicked, this, &CShutdownDlg::reject);
    m_timer.setInterval(kTimerIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &CShutdownDlg::OnTimer);
    m_timer.start();

    adjustSize();
    // Centring comes after adjustSize so rect() has its final size; with no primary screen the
    // position is left as it is.
    if (QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
        QRect placed = rect();
        placed.moveCenter(screen->availableGeometry().center());
        move(placed.topLeft());
    }
}

QString CShutdownDlg::SecondsText() const { return QString::asprintf("%d", m_nSecondsLeft); }

void CShutdownDlg::OnTimer() {
    // The count is lowered only while above 0, so a later call leaves it at 0.
    if (m_nSecondsLeft > 0) {
        --m_nSecondsLeft;
        m_pSeconds->setText(SecondsText());
    }
    // isActive makes the callback run once: OnTimer is public, and a direct call after 0 finds the
    // timer stopped.
    if (m_nSecondsLeft == 0 && m_timer.isActive()) {
        // A refusal is not reported: the window stays, showing 0.
        m_timer.stop();
        if (m_fnShutdown) m_fnShutdown();
    }
}

void CShutdownDlg::reject() {
    m_timer.stop();
    QDialog::reject();  // closes the window, which then deletes itself
}

}  // namespace pellago
