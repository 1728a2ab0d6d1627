#pragma once
// The program's command line, read the way the running instance and the
// switches expect it: one text, compared exactly.
#include <QString>
#include <QStringList>
#include <optional>

namespace pellago {

enum class StartSwitch { kNone, kRegister, kEnableAutostart, kDisableAutostart, kAutorun };

// What a second instance hands to the first; the numbers are on the wire.
enum class HandOverKind : quint32 { kTorrentFile = 0, kUrl = 1 };

struct HandOver {
    HandOverKind m_kind;
    QString m_strText;
};

// The arguments after the program name joined by single spaces (so that an
// unquoted path with spaces is still one path), then every leading and
// trailing double quote removed.
QString CommandLineText(const QStringList& arguments);

// Case-sensitive, whole-text comparison: "/AUTORUN" is no switch.
StartSwitch SwitchOf(const QString& line);

// Begins with "http://", "https://", "ftp://" or "magnet:", in any case.
bool IsDownloadLink(const QString& text);

// The first six characters, lower-cased, are "magnet"; a shorter text is
// no magnet link.
bool IsMagnetLink(const QString& text);

// A Metalink file by its name: ".meta4" or ".metalink", in any case.
bool IsMetalinkPath(const QString& path);

// An existing regular file is a .torrent (or a Metalink) to add; a download link is a URL;
// anything else hands nothing over.
std::optional<HandOver> HandOverOf(const QString& line);

}  // namespace pellago
