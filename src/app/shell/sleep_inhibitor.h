#pragma once
// Keeps the machine from sleeping while downloads run: a logind "sleep"
// inhibitor lock (org.freedesktop.login1 Manager.Inhibit), held as the file
// descriptor logind hands back and released by closing it.
#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace pellago {

class SleepInhibitor : public QObject {
    Q_OBJECT
public:
    explicit SleepInhibitor(QObject* parent = nullptr);

    // Called every second; asks logind only when the wish changes. A
    // system without logind (or a refusal) is remembered until the wish
    // changes, so no call is repeated every second.
    void SetHeld(bool bHeld);
    bool IsHeld() const { return m_lock.isValid(); }

private:
    bool m_bWanted = false;
    bool m_bPending = false;
    QDBusUnixFileDescriptor m_lock;
};

}  // namespace pellago
