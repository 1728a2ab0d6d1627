/*
 * Opens downloads and their folders through the desktop. ShowInFileManager asks the file manager
 * over the session bus to select the item, and OpenWithDesktop opens a path with its default
 * application.
 */
#include "shell/file_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace pellago {

void ShowInFileManager(const QString& path) {
    // The parent folder is worked out up front because both fallbacks open it: the one for no bus
    // and the one for a failed call.
    const QString folder = QFileInfo(path).absolutePath();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(u"org.freedesktop.FileManager1"_qs, u"/org/freedesktop/FileManager1"_qs,
                                       u"org.freedesktop.FileManager1"_qs, u"ShowItems"_qs);
    // ShowItems takes a list of file URLs and a startup id, which is left empty here.
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // The watcher has no parent, so the deleteLater in its finished handler is what frees it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError()) QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    });
}

void OpenWithDesktop(const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

}  // namespace pellago
