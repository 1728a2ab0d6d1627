#include "link_offer_controller.h"

#include <QTimer>
#include <ctime>

#include "model/application_option.h"
#include "model/tasks_manager.h"
#include "model/url_task.h"
#include "qt_text.h"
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

LinkOfferController::LinkOfferController(TasksManager& tasks, const ApplicationOption& option,
                                         LinkOfferDialogs& dialogs, QObject* parent)
    : QObject(parent),
      m_tasks(tasks),
      m_option(option),
      m_dialogs(dialogs),
      m_fnNow([] { return static_cast<int64_t>(std::time(nullptr)); }) {}

bool LinkOfferController::OnLinkOffer(const UrlTaskCreateParameter& request) {
    // The offer is a copy of its own from here: the caller's may go while
    // the dialog is open.
    const UrlTaskCreateParameter offer = request;
    const QString text = ToQString(offer.m_strUrl);
    const QStringList links = DownloadLinksOf(text);
    bool confirmed = false;
    if (links.size() >= 2) {
        confirmed = m_dialogs.ShowLinksDialog(links, offer);  // a cancel here is not remembered
    } else if (m_setDeclinedLinks.count(text) == 0) {
        confirmed = IsMagnetLink(text) ? m_dialogs.ShowMagnetDialog(text) : m_dialogs.ShowUrlDialog(offer);
        if (!confirmed) {
            m_setDeclinedLinks.insert(text);
            m_tDeclinedAt = m_fnNow();
        }
    }
    if (confirmed) emit offerConfirmed();
    m_bOfferPending = false;
    return confirmed;
}

int LinkOfferController::OnBrowserRequest(const UrlTaskCreateParameter& request) {
    if (m_bClosed) return 1;
    const std::set<std::u16string> running = m_tasks.CollectRunningUrls();
    if (running.count(request.m_strUrl) != 0) return 0;
    return OnLinkOffer(request) ? 0 : 1;
}

void LinkOfferController::ExpireDeclinedLinks() {
    if (!m_setDeclinedLinks.empty() && m_fnNow() - m_tDeclinedAt > kDeclinedLinkSeconds) m_setDeclinedLinks.clear();
}

void LinkOfferController::PollClipboard() {
    m_clipboard.Poll();
    const QString link = m_clipboard.TakeNewLink();
    if (link.isEmpty() || m_bOfferPending) return;
    if (!HasMonitoredExtension(link, ToQString(m_option.m_strMonitorFileTypes)) && !IsMagnetLink(link)) return;
    if (m_tasks.CollectAllUrls().count(ToU16String(link)) != 0) return;
    m_bOfferPending = true;
    UrlTaskCreateParameter offer;
    offer.m_strUrl = ToU16String(link);
    // The dialog opens from the event loop once this tick is over; the
    // pending flag keeps the next ticks from offering a second one.
    QTimer::singleShot(0, this, [this, offer] {
        if (m_bClosed) return;
        OnLinkOffer(offer);
    });
}

}  // namespace pellago
