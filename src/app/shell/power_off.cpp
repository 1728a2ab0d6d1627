/*
 * Powers the machine off through logind in two asynchronous steps. CanPowerOff is asked first, and
 * PowerOff is sent only on "yes"; `done` learns the outcome from whichever step ends the chain.
 */
#include "shell/power_off.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace pellago {

namespace {

QDBusMessage Call(const QString& method) {
    return QDBusMessage::createMethodCall(u"org.freedesktop.login1"_qs, u"/org/freedesktop/login1"_qs,
                                          u"org.freedesktop.login1.Manager"_qs, method);
}

}  // namespace

void ShutdownComputer(QObject* context, std::function<void(bool)> done) {
    // The wrapper lets callers pass an empty `done`.
    auto finish = [done](bool accepted) {
        if (done) done(accepted);
    };
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        // Without a system bus, `done` hears false before ShutdownComputer returns.
        finish(false);
        return;
    }
    // The watchers and handlers belong to `context`. If it is destroyed first, the handlers never
    // run and `done` is never called.
    auto* check = new QDBusPendingCallWatcher(bus.asyncCall(Call(u"CanPowerOff"_qs)), context);
    QObject::connect(check, &QDBusPendingCallWatcher::finished, context, [context, finish](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QString> allowed = *w;
        // An error reply, or any answer other than "yes", ends with false and PowerOff is not
        // sent.
        if (!allowed.isValid() || allowed.value() != u"yes"_qs) {
            finish(false);
            return;
        }
        QDBusMessage call = Call(u"PowerOff"_qs);
        call << false;  // not interactive
        auto* powerOff = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call), context);
        QObject::connect(powerOff, &QDBusPendingCallWatcher::finished, context, [finish](QDBusPendingCallWatcher* p) {
            p->deleteLater();
            // Accepted means only that logind returned no error for PowerOff.
            finish(!p->isError());
        });
    });
}

}  // namespace pellago
