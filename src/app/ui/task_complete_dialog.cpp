/*
 * A tool window that reports one finished download, showing its name with Open File and Open
 * Folder buttons. It appears without taking focus and is moved to the bottom right of the primary
 * screen's work area each time it is shown. A one-second timer checks the clock and cursor
 * functions; once five seconds have passed and the cursor is outside the frame, it stops and
 * closes, and the window deletes itself. The buttons hand the stored task info to
 * DesktopNotifier::Perform.
 */
#include "task_complete_dialog.h"

#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app_icons.h"
#include "language_table.h"

namespace pellago {

CTaskCompleteDlg::CTaskCompleteDlg(const LanguageTable& texts, const CompletedTaskInfo& info, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_info(info),
      m_fnElapsedMs([this] { return m_created.elapsed(); }),
      m_fnCursor([] { return QCursor::pos(); }),
      m_pName(new QLabel(this)),
      m_pOpenFile(new QPushButton(this)),
      m_pOpenFolder(new QPushButton(this)) {
    m_created.start();
    setObjectName(u"taskCompleteDialog"_qs);
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowIcon(ApplicationIcon());
    setWindowTitle(texts.GetText(u"ID_DLG_TASK_COMPLETED"_qs));
    m_pOpenFile->setText(texts.GetText(u"ID_DLG_OPEN_FILE"_qs));
    m_pOpenFolder->setText(texts.GetText(u"ID_DLG_OPEN_FOLDER"_qs));
    // The name is the server's: shown as text, never as markup.
    m_pName->setTextFormat(Qt::PlainText);
    m_pName->setText(info.m_strName);
    m_pName->setObjectName(u"name"_qs);
    m_pName->setWordWrap(true);
    m_pName->setMinimumWidth(260);
    m_pOpenFile->setDefault(true);
    // Open File is disabled for BitTorrent tasks, while Open Folder stays available.
    m_pOpenFile->setEnabled(!info.m_bBittorrent);

    auto* nameRow = new QHBoxLayout;
    auto* label = new QLabel(texts.GetText(u"ID_DLG_NAME"_qs), this);
    nameRow->addWidget(label, 0, Qt::AlignTop);
    nameRow->addWidget(m_pName, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_pOpenFile);
    buttons->addWidget(m_pOpenFolder);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(nameRow);
    layout->addLayout(buttons);

    // The buttons act and leave the window up; the close box closes it.
    connect(m_pOpenFile, &QPushButton::clicked, this,
            [this] { DesktopNotifier::Perform(m_info, DesktopNotifier::kOpenFileAction); });
    connect(m_pOpenFolder, &QPushButton::clicked, this,
            [this] { DesktopNotifier::Perform(m_info, DesktopNotifier::kOpenFolderAction); });
    m_timer.setInterval(kTimerIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &CTaskCompleteDlg::OnTimer);
    m_timer.start();
}

QString CTaskCompleteDlg::NameText() const { return m_pName->text(); }

void CTaskCompleteDlg::PlaceInCorner() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    // adjustSize comes first so the frame has its final size before the offset is worked out.
    adjustSize();
    const QRect frame = frameGeometry();
    // frameGeometry includes the window manager's border once it is known;
    // move() places that frame's top left corner.
    move(area.right() - frame.width() + 1, area.bottom() - frame.height() + 1);
}

void CTaskCompleteDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Placing after the base showEvent, on every show, uses the frame size once the window manager
    // has supplied it.
    PlaceInCorner();
}

void CTaskCompleteDlg::OnTimer() {
    // Before five seconds nothing happens, even with the mouse elsewhere.
    if (m_fnElapsedMs() < kMinimumShownMs) return;
    if (frameGeometry().contains(m_fnCursor())) return;  // someone is reading it
    // The timer is stopped first so no further tick reaches a window that is being deleted.
    m_timer.stop();
    close();
}

}  // namespace pellago
