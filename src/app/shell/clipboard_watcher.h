#pragma once
// The clipboard monitor: polled by the main window's timer, it remembers the
// last download link it saw and reports each new one once.
#include <QString>

namespace pellago {

class ClipboardWatcher {
public:
    // Reads the clipboard when it holds text. Under Wayland the compositor
    // shows it only to the window that has the focus.
    void Poll();
    // The text the clipboard holds now: a link that differs from the last
    // one seen (exactly) becomes the new link.
    void See(const QString& text);
    // The new link, once; empty when there is none. Taken is used up,
    // whether it is offered or not.
    QString TakeNewLink();

private:
    QString m_strLastLink;
    bool m_bNew = false;
};

// The extension of the link's last path segment (from its last "/", cut
// before a "?", from the last "."), lower-cased and trimmed at its end, is
// one of the list's entries (";"-separated, each trimmed, compared
// case-sensitively: the list is written in lower case, ".zip").
bool HasMonitoredExtension(const QString& link, const QString& list);

}  // namespace pellago
