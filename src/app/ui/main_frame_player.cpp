// Play while downloading: the play menu and the one player window.
#include <QAction>
#include <QMenu>
#include <QToolBar>
#include <QUrl>

#include "main_frame.h"
#include "media_player_dlg.h"
#include "model/bittorrent_task.h"
#include "model/task_streaming_manager.h"
#include "qt_text.h"
#include "tasks_category_tree.h"
#include "tasks_view.h"

namespace pellago {

namespace {

// Returns the torrent only when exactly one task is selected and it is a bittorrent task;
// otherwise returns nullptr.
CBittorrentTask* SingleTorrentTask(const std::vector<CTask*>& selected) {
    if (selected.size() != 1 || selected.front()->m_nType != kTaskTypeBittorrent) return nullptr;
    return static_cast<CBittorrentTask*>(selected.front());
}

}  // namespace

bool CMainFrame::CanPlaySelected() {
    // False without a stream manager or while a player window is open, since only one player
    // exists at a time. Otherwise it needs a selected torrent with at least one media file.
    if (m_ctx.m_pStreams == nullptr || !m_pPlayer.isNull()) return false;
    CBittorrentTask* task = SingleTorrentTask(m_pTasksView->SelectedTasks());
    return task != nullptr && !MediaFilesOf(*task, m_ctx.m_engine).empty();
}

void CMainFrame::ShowPlayMenu() {
    if (!CanPlaySelected()) return;
    CBittorrentTask* task = SingleTorrentTask(m_pTasksView->SelectedTasks());
    QMenu menu(this);
    for (const auto& [index, path] : MediaFilesOf(*task, m_ctx.m_engine)) {
        QString text = ToQString(path);
        int32_t file = index;
        // The task, file index and text are captured by value, because the loop variables and the
        // menu last only until exec returns.
        connect(menu.addAction(text), &QAction::triggered, this, [this, task, file, text] { PlayFile(task, file, text); });
    }
    // Below the toolbar's play button when there is one, else at the pointer.
    QPoint at = QCursor::pos();
    // When more than one toolbar shows the play button, the last one found sets the position.
    for (QToolBar* bar : findChildren<QToolBar*>()) {
        if (QWidget* button = bar->widgetForAction(Action("play")); button != nullptr && button->isVisible())
            at = button->mapToGlobal(QPoint(0, button->height()));
    }
    menu.exec(at);
}

CMediaPlayerDlg* CMainFrame::PlayFile(CBittorrentTask* task, int32_t file, const QString& path) {
    if (m_ctx.m_pStreams == nullptr || !m_pPlayer.isNull()) return nullptr;
    std::u16string url = m_ctx.m_pStreams->Play(*task, file);
    // An empty URL from the stream manager means nothing can be played, and no window opens.
    if (url.empty()) return nullptr;
    // A window of its own on the desktop, not a child of this one.
    m_pPlayer = new CMediaPlayerDlg(path, QUrl(ToQString(url)), nullptr);
    // m_pPlayer becomes null when the window is destroyed. The destroyed signal then recomputes
    // the commands, which enables play again.
    connect(m_pPlayer, &QObject::destroyed, this, &CMainFrame::UpdateCommandState);
    m_pPlayer->show();
    m_pCategoryTree->SelectCategory(CTasksCatagoryTree::kAllTasks);
    RefreshTaskList();
    UpdateCommandState();
    return m_pPlayer;
}

}  // namespace pellago
