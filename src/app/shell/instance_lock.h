#pragma once
// The single-instance "mutex": an exclusive lock on a file in the user's
// runtime folder, held for the life of the process. The kernel drops it
// when the process ends, however it ends, so a crash leaves no stale lock.
#include <QString>

namespace pellago {

class InstanceLock {
public:
    static constexpr const char* kMutexName = "Pellago-63683A79-5C68-49b8-93B5-9E1E91DDD6A2";

    // $XDG_RUNTIME_DIR when it is an absolute folder owned by this user
    // with no access for others; else a private folder under /tmp made (or
    // found) owned by this user with mode 0700. Empty when neither works.
    static QString RuntimeFolder();

    explicit InstanceLock(QString folder);
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    // False only when another process holds the lock. A lock file that
    // cannot be opened at all lets this process run as the first instance.
    bool TryAcquire();
    // Where the running instance listens for hand-overs.
    QString SocketPath() const;

private:
    QString m_strFolder;
    int m_fd = -1;
};

}  // namespace pellago
