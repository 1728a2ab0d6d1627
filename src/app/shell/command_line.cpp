/*
 * Reads the command line as one text and sorts it. CommandLineText builds the text, SwitchOf
 * matches it against the start switches, and HandOverOf decides what a second instance passes to
 * the running one, using the link tests defined here.
 */
#include "shell/command_line.h"

#include <QFileInfo>

#include "browser/link_schemes.h"

namespace pellago {

QString CommandLineText(const QStringList& arguments) {
    // mid(1) drops the program name: ["pellago", "\"/home/u/My", "File.torrent\""] becomes
    // "/home/u/My File.torrent" once the quotes are stripped.
    QString line = arguments.mid(1).join(u' ');
    qsizetype start = 0;
    qsizetype end = line.size();
    while (start < end && line[start] == u'"') ++start;
    while (end > start && line[end - 1] == u'"') --end;
    return line.mid(start, end - start);
}

StartSwitch SwitchOf(const QString& line) {
    if (line == u"/register"_qs) return StartSwitch::kRegister;
    if (line == u"/enable_autostart"_qs) return StartSwitch::kEnableAutostart;
    if (line == u"/disable_autostart"_qs) return StartSwitch::kDisableAutostart;
    if (line == u"/autorun"_qs) return StartSwitch::kAutorun;
    return StartSwitch::kNone;
}

bool IsDownloadLink(const QString& text) {
    for (std::string_view prefix : kDownloadLinkPrefixes)
        if (text.startsWith(QLatin1String(prefix.data(), static_cast<qsizetype>(prefix.size())), Qt::CaseInsensitive))
            return true;
    return false;
}

bool IsMagnetLink(const QString& text) {
    // Only the six letters are compared and the colon is not, so "MAGNET:?xt" passes and
    // "Magnetic" does too.
    return text.size() >= 6 && text.first(6).compare(u"magnet"_qs, Qt::CaseInsensitive) == 0;
}

bool IsMetalinkPath(const QString& path) {
    return path.endsWith(u".meta4", Qt::CaseInsensitive) || path.endsWith(u".metalink", Qt::CaseInsensitive);
}

std::optional<HandOver> HandOverOf(const QString& line) {
    if (line.isEmpty()) return std::nullopt;
    // The file test comes first, so any existing regular file becomes kTorrentFile, whatever its
    // name.
    if (QFileInfo(line).isFile()) return HandOver{HandOverKind::kTorrentFile, line};
    if (IsDownloadLink(line)) return HandOver{HandOverKind::kUrl, line};
    return std::nullopt;
}

}  // namespace pellago
