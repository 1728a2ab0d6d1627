/*
 * Frames hand-over messages and sends them over a Unix stream socket. Encode and Decode turn
 * messages into frames and back. SendToRunningInstance connects with retries, writes every frame,
 * half-closes and waits for the receiver to close.
 */
#include "shell/instance_message.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtEndian>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace pellago {

QByteArray EncodeInstanceMessage(const InstanceMessage& message) {
    // The UTF-16 units are copied in host order, then each byte pair is rewritten little-endian in
    // place. On a little-endian host the rewrite changes nothing.
    QByteArray text(reinterpret_cast<const char*>(message.m_strText.utf16()), message.m_strText.size() * 2);
    for (qsizetype i = 0; i + 1 < text.size(); i += 2)
        qToLittleEndian(qFromUnaligned<quint16>(text.constData() + i), text.data() + i);
    QByteArray frame(8, '\0');
    qToLittleEndian<quint32>(message.m_nKind, frame.data());
    // The count is in bytes, twice the unit count. Kind 1 with "ab" gives 01 00 00 00, 04 00 00
    // 00, 61 00 62 00.
    qToLittleEndian<quint32>(static_cast<quint32>(text.size()), frame.data() + 4);
    return frame + text;
}

bool DecodeInstanceMessages(QByteArray& buffer, std::vector<InstanceMessage>& out) {
    while (buffer.size() >= 8) {
        quint32 kind = qFromLittleEndian<quint32>(buffer.constData());
        quint32 count = qFromLittleEndian<quint32>(buffer.constData() + 4);
        // The header is checked before the body is waited for, so a bad count fails at once.
        if (count > InstanceMessage::kMaxTextBytes || count % 2 != 0) return false;
        // An incomplete frame stays at the front of the buffer until more bytes arrive.
        if (static_cast<quint64>(buffer.size()) < 8u + count) break;
        QString text(static_cast<qsizetype>(count / 2), Qt::Uninitialized);
        for (quint32 i = 0; i < count / 2; ++i)
            text[i] = QChar(qFromLittleEndian<quint16>(buffer.constData() + 8 + 2 * i));
        out.push_back(InstanceMessage{kind, text});
        buffer.remove(0, 8 + count);
    }
    return true;
}

namespace {

int ConnectOnce(const QByteArray& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (static_cast<size_t>(path.size()) >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

bool WriteAll(int fd, const QByteArray& data) {
    qsizetype done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. An
        // interrupted send is retried, and a send of zero bytes counts as failure.
        ssize_t n = ::send(fd, data.constData() + done, static_cast<size_t>(data.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

}  // namespace

bool SendToRunningInstance(const QString& socketPath, const std::vector<InstanceMessage>& messages, int waitMs) {
    if (socketPath.isEmpty()) return false;
    const QByteArray path = socketPath.toLocal8Bit();
    // Between another process and us there is no event to wait on; the
    // window is the first instance's few milliseconds from lock to listen.
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    int fd = ConnectOnce(path);
    // The connection is retried every 50 ms; with a waitMs of 0, only the first attempt is made.
    while (fd < 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fd = ConnectOnce(path);
    }
    if (fd < 0) return false;
    QByteArray data;
    for (const InstanceMessage& message : messages) data += EncodeInstanceMessage(message);
    bool ok = WriteAll(fd, data);
    ::shutdown(fd, SHUT_WR);
    // Wait for the receiver to close its end, so that our exit cannot race
    // its reading (bounded: a stuck receiver does not hold us).
    pollfd p{fd, POLLIN, 0};
    char ignored[64];
    // Each poll waits up to 5 s. The loop ends at end of file, on a read error, or after a poll
    // times out.
    while (ok && ::poll(&p, 1, 5000) > 0 && ::read(fd, ignored, sizeof ignored) > 0) {
    }
    ::close(fd);
    // The result reflects only the write, not how the wait ended.
    return ok;
}

}  // namespace pellago
