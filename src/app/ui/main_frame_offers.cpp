// Links offered from outside the window: another instance, a browser through
// the D-Bus service, the clipboard. Every way ends in OnLinkOffer.
#include <QTimer>

#include "create_task_dialog.h"
#include "language_table.h"
#include "main_frame.h"
#include "model/application_option.h"
#include "model/tasks_manager.h"
#include "qt_text.h"
#include "shell/clipboard_watcher.h"
#include "shell/command_line.h"

namespace pellago {

namespace {

// The offered text's download links: split at line feeds, trimmed (so
// carriage returns go), empty pieces and other texts dropped.
QStringList DownloadLinksOf(const QString& text) {
    QStringList links;
    for (const QString& piece : text.split(u'\n')) {
        QString link = piece.trimmed();
        if (!link.isEmpty() && IsDownloadLink(link)) links.push_back(link);
    }
    return links;
}

}  // namespace

void CMainFrame::OnHandOver(quint32 kind, const QString& text) {
    ShowAndRaise();
    if (kind == static_cast<quint32>(HandOverKind::kTorrentFile)) {
        ShowTorrentDialog(text);
    } else if (kind == static_cast<quint32>(HandOverKind::kUrl)) {
        UrlTaskCreateParameter request;
        request.m_strUrl = ToU16String(text);
        OnLinkOffer(request);
    }
}

bool CMainFrame::ShowUrlDialog(const UrlTaskCreateParameter& request) {
    CCreateTaskDlg dialog(m_ctx.m_texts, request, ToQString(m_ctx.m_option.m_strDefaultSaveFolder), this);
    if (dialog.exec() != QDialog::Accepted || m_bShutDown) return false;
    CreateUrlTask(dialog.Parameter(), dialog.SaveFolder());
    return true;
}

bool CMainFrame::OnLinkOffer(const UrlTaskCreateParameter& request) {
    // The offer is a copy of its own from here: the caller's may go while
    // the dialog is open.
    const UrlTaskCreateParameter offer = request;
    const QString text = ToQString(offer.m_strUrl);
    const QStringList links = DownloadLinksOf(text);
    bool confirmed = false;
    if (links.size() >= 2) {
        confirmed = ShowLinksDialog(links, offer);  // a cancel here is not remembered
    } else if (m_setDeclinedLinks.count(text) == 0) {
        confirmed = IsMagnetLink(text) ? ShowMagnetDialog(text) : ShowUrlDialog(offer);
        if (!confirmed) {
            m_setDeclinedLinks.insert(text);
            m_tDeclinedAt = m_fnNow();
        }
    }
    if (confirmed) ShowAndRaise();
    m_bOfferPending = false;
    return confirmed;
}

int CMainFrame::OnBrowserRequest(const UrlTaskCreateParameter& request) {
    if (m_bShutDown) return 1;
    const std::set<std::u16string> running = m_ctx.m_tasks.CollectRunningUrls();
    if (running.count(request.m_strUrl) != 0) return 0;
    return OnLinkOffer(request) ? 0 : 1;
}

void CMainFrame::PollClipboard() {
    m_clipboard.Poll();
    const QString link = m_clipboard.TakeNewLink();
    if (link.isEmpty() || m_bOfferPending) return;
    if (!HasMonitoredExtension(link, ToQString(m_ctx.m_option.m_strMonitorFileTypes)) && !IsMagnetLink(link)) return;
    if (m_ctx.m_tasks.CollectAllUrls().count(ToU16String(link)) != 0) return;
    m_bOfferPending = true;
    UrlTaskCreateParameter offer;
    offer.m_strUrl = ToU16String(link);
    // The dialog opens from the event loop once this tick is over; the
    // pending flag keeps the next ticks from offering a second one.
    QTimer::singleShot(0, this, [this, offer] {
        if (m_bShutDown) return;
        OnLinkOffer(offer);
    });
}

}  // namespace pellago
