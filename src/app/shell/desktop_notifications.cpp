#include "shell/desktop_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include "shell/file_manager.h"

namespace pellago {

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage Call(const QString& method) {
    return QDBusMessage::createMethodCall(DesktopNotifier::kService, kPath, kInterface, method);
}

}  // namespace

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {}

void DesktopNotifier::Announce(const CompletedTaskInfo& info, const Texts& texts, std::function<void()> fallback) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        fallback();
        return;
    }
    if (!m_bSubscribed) {
        // Only the service's owner is heard: another program on the bus
        // must not be able to press our buttons.
        bus.connect(kService, kPath, kInterface, u"ActionInvoked"_qs, this, SLOT(OnActionInvoked(uint, QString)));
        bus.connect(kService, kPath, kInterface, u"NotificationClosed"_qs, this, SLOT(OnClosed(uint, uint)));
        m_bSubscribed = true;
    }
    // Asking for the capabilities also starts a service the bus can start.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(Call(u"GetCapabilities"_qs)), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, info, texts, fallback = std::move(fallback)](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                QDBusPendingReply<QStringList> reply = *w;
                if (!reply.isValid() || !reply.value().contains(u"actions"_qs)) {
                    fallback();
                    return;
                }
                Notify(info, texts, reply.value().contains(u"body-markup"_qs), fallback);
            });
}

void DesktopNotifier::Notify(const CompletedTaskInfo& info, const Texts& texts, bool bMarkup,
                             std::function<void()> fallback) {
    QStringList actions;
    if (!info.m_bBittorrent) actions << kOpenFileAction << texts.m_strOpenFile;
    actions << kOpenFolderAction << texts.m_strOpenFolder;
    // The name comes from the server; where the body is markup it must
    // stay text, not become a link or an image to fetch.
    QString body = bMarkup ? info.m_strName.toHtmlEscaped() : info.m_strName;
    QVariantMap hints{{u"desktop-entry"_qs, u"pellago"_qs}, {u"category"_qs, u"transfer.complete"_qs}};
    QDBusMessage call = Call(u"Notify"_qs);
    call << u"Pellago"_qs << uint(0) << u"pellago"_qs << texts.m_strTitle << body << actions << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, info, fallback = std::move(fallback)](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                QDBusPendingReply<uint> reply = *w;
                if (!reply.isValid()) {
                    fallback();
                    return;
                }
                m_mapShown[reply.value()] = info;
            });
}

void DesktopNotifier::OnActionInvoked(uint id, const QString& action) {
    auto shown = m_mapShown.find(id);
    if (shown != m_mapShown.end()) Perform(shown->second, action);
}

void DesktopNotifier::OnClosed(uint id, uint) { m_mapShown.erase(id); }

void DesktopNotifier::Perform(const CompletedTaskInfo& info, const QString& action) {
    if (action == kOpenFileAction && !info.m_bBittorrent) {
        OpenWithDesktop(info.m_strFullPath);
    } else if (action == kOpenFolderAction) {
        // A torrent's folder is opened; a file is shown selected in its folder.
        if (info.m_bBittorrent) OpenWithDesktop(info.m_strSavePath);
        else ShowInFileManager(info.m_strFullPath);
    }
}

}  // namespace pellago
