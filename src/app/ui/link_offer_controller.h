#pragma once
// Links offered from outside the window: another instance, a browser through
// the D-Bus service, the clipboard. Every way ends in OnLinkOffer, which
// picks the dialog and remembers the single links the user declined.
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <set>

#include "shell/clipboard_watcher.h"

namespace pellago {

class TasksManager;
struct ApplicationOption;
struct UrlTaskCreateParameter;

// The creation dialogs an offer opens; each is modal, makes its tasks on OK
// and answers whether it was confirmed.
class LinkOfferDialogs {
public:
    virtual bool ShowUrlDialog(const UrlTaskCreateParameter& request) = 0;
    virtual bool ShowMagnetDialog(const QString& link) = 0;
    virtual bool ShowLinksDialog(const QStringList& links, const UrlTaskCreateParameter& request) = 0;

protected:
    ~LinkOfferDialogs() = default;
};

class LinkOfferController : public QObject {
    Q_OBJECT
public:
    // Seconds a declined link is kept after the last decline.
    static constexpr int64_t kDeclinedLinkSeconds = 4;

    // The task list is asked which links are tasks already; the options
    // give the monitored extensions, read at each poll.
    LinkOfferController(TasksManager& tasks, const ApplicationOption& option, LinkOfferDialogs& dialogs,
                        QObject* parent = nullptr);

    // Opens the dialog that fits the offered text (several links: the links
    // dialog; a magnet link: the magnet dialog; else the URL dialog). True
    // when the dialog was confirmed. A single link cancelled is declined:
    // offered again, it shows nothing until ExpireDeclinedLinks forgets it.
    bool OnLinkOffer(const UrlTaskCreateParameter& request);
    // A browser's request: 0 when the link is already downloading (nothing
    // shown) or the dialog was confirmed, else 1.
    int OnBrowserRequest(const UrlTaskCreateParameter& request);
    // A new link on the clipboard with a monitored extension, or a magnet
    // link, that is no task's URL, is offered from the event loop once no
    // other clipboard offer is open.
    void PollClipboard();
    // The declined links are forgotten as a whole, more than
    // kDeclinedLinkSeconds after the last decline.
    void ExpireDeclinedLinks();
    // The window is going: offers still queued, and browsers' requests, show
    // nothing from here on.
    void Close() { m_bClosed = true; }

    bool IsOfferPending() const { return m_bOfferPending; }
    // Seconds since 1970 of the system clock; tests move time.
    void SetClock(std::function<int64_t()> fnNow) { m_fnNow = std::move(fnNow); }

signals:
    // An offer's dialog was confirmed: the window comes to the front.
    void offerConfirmed();

private:
    TasksManager& m_tasks;
    const ApplicationOption& m_option;
    LinkOfferDialogs& m_dialogs;
    ClipboardWatcher m_clipboard;
    std::set<QString> m_setDeclinedLinks;
    int64_t m_tDeclinedAt = 0;
    bool m_bOfferPending = false;
    bool m_bClosed = false;
    std::function<int64_t()> m_fnNow;
};

}  // namespace pellago
