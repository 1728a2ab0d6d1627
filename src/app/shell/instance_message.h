#pragma once
// What a second instance sends to the running one over the local socket:
// frames of a 32-bit kind, a 32-bit byte count and UTF-16LE text (both
// numbers little-endian). Kind 0 is a .torrent path, 1 a URL, 1028 the
// show request (no text).
#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace pellago {

struct InstanceMessage {
    static constexpr quint32 kShow = 1028;
    // The longest hand-over accepted; a path or link is far shorter.
    static constexpr quint32 kMaxTextBytes = 256 * 1024;

    quint32 m_nKind = kShow;
    QString m_strText;
};

QByteArray EncodeInstanceMessage(const InstanceMessage& message);

// Takes every complete frame off the front of the buffer. Returns false
// when the bytes cannot be frames (odd or oversized count): the sender is
// then dropped.
bool DecodeInstanceMessages(QByteArray& buffer, std::vector<InstanceMessage>& out);

// Connects to the running instance and sends the messages. It may have
// taken the lock a moment ago and not be listening yet, so the connection
// is retried for up to `waitMs`. False when nothing was delivered.
bool SendToRunningInstance(const QString& socketPath, const std::vector<InstanceMessage>& messages, int waitMs);

}  // namespace pellago
