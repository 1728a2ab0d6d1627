/*
 * Implements the single-instance lock. RuntimeFolder picks a private per-user folder, and
 * TryAcquire takes a non-blocking exclusive flock on a file there and keeps the descriptor in m_fd
 * until destruction. SocketPath names the hand-over socket in that same folder.
 */
#include "shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pellago {

namespace {

// A folder someone else owns, or may write into, could hold a socket that
// is not ours: the hand-over would go to a stranger.
bool IsPrivateFolder(const QByteArray& path) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link to a folder fails S_ISDIR and is refused.
    if (::lstat(path.constData(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

QString InstanceLock::RuntimeFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        if (IsPrivateFolder(runtime)) return QString::fromLocal8Bit(runtime);
    }
    QByteArray fallback = "/tmp/pellago-runtime-" + QByteArray::number(::getuid());
    // EEXIST is accepted so that a folder left by an earlier run is reused, but only if
    // IsPrivateFolder still approves it.
    if (::mkdir(fallback.constData(), 0700) != 0 && errno != EEXIST) return {};
    return IsPrivateFolder(fallback) ? QString::fromLocal8Bit(fallback) : QString();
}

InstanceLock::InstanceLock(QString folder) : m_strFolder(std::move(folder)) {}

InstanceLock::~InstanceLock() {
    if (m_fd >= 0) ::close(m_fd);
}

bool InstanceLock::TryAcquire() {
    // With no folder there is nothing to lock, and the process runs as the first instance.
    if (m_strFolder.isEmpty()) return true;
    QByteArray path = (m_strFolder + u'/' + QLatin1String(kMutexName) + QLatin1String(".lock")).toLocal8Bit();
    m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) return true;
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return true;
    // Only EWOULDBLOCK means another process holds the lock; any other flock error lets this
    // process run.
    bool held = errno == EWOULDBLOCK;
    ::close(m_fd);
    m_fd = -1;
    return !held;
}

QString InstanceLock::SocketPath() const {
    return m_strFolder.isEmpty() ? QString() : m_strFolder + u'/' + QLatin1String(kMutexName);
}

}  // namespace pellago
