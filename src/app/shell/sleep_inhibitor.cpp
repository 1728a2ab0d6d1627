#include "shell/sleep_inhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace pellago {

SleepInhibitor::SleepInhibitor(QObject* parent) : QObject(parent) {}

void SleepInhibitor::SetHeld(bool bHeld) {
    if (bHeld == m_bWanted) return;
    m_bWanted = bHeld;
    if (!bHeld) {
        m_lock = QDBusUnixFileDescriptor();  // closing our copy ends the lock
        return;
    }
    if (m_bPending || m_lock.isValid()) return;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(u"org.freedesktop.login1"_qs, u"/org/freedesktop/login1"_qs,
                                                       u"org.freedesktop.login1.Manager"_qs, u"Inhibit"_qs);
    call << u"sleep"_qs << u"Pellago"_qs << u"Downloads are running"_qs << u"block"_qs;
    m_bPending = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        m_bPending = false;
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        // The downloads may have ended while logind answered. A refusal is
        // not retried until downloads stop and start again.
        if (reply.isValid() && m_bWanted) m_lock = reply.value();
    });
}

}  // namespace pellago
