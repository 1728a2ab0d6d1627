/*
 * Watches the clipboard for download and magnet links. Poll passes the clipboard's text to See,
 * which records a link that differs from the last one and raises a flag; TakeNewLink clears that
 * flag as it returns the link. HasMonitoredExtension separately matches a link's file extension
 * against a semicolon-separated list.
 */
#include "shell/clipboard_watcher.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "shell/command_line.h"

namespace pellago {

void ClipboardWatcher::Poll() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard != nullptr ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    if (data == nullptr || !data->hasText()) return;
    See(data->text());
}

void ClipboardWatcher::See(const QString& text) {
    // Other text leaves the last link in place, so a link copied, then plain text, then the same
    // link again is offered only the first time.
    if (text.isEmpty() || !(IsDownloadLink(text) || IsMagnetLink(text)) || text == m_strLastLink) return;
    m_strLastLink = text;
    m_bNew = true;
}

QString ClipboardWatcher::TakeNewLink() {
    if (!m_bNew) return {};
    m_bNew = false;
    return m_strLastLink;
}

bool HasMonitoredExtension(const QString& link, const QString& list) {
    qsizetype slash = link.lastIndexOf(u'/');
    if (slash < 0) return false;
    QString segment = link.mid(slash);
    if (qsizetype query = segment.indexOf(u'?'); query >= 0) segment.truncate(query);
    qsizetype dot = segment.lastIndexOf(u'.');
    if (dot < 0) return false;
    QString extension = segment.mid(dot).toLower();
    while (!extension.isEmpty() && extension.back().isSpace()) extension.chop(1);
    for (const QString& piece : list.split(u';')) {
        QString entry = piece.trimmed();
        if (!entry.isEmpty() && entry == extension) return true;
    }
    return false;
}

}  // namespace pellago
