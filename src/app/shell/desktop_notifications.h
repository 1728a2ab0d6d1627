#pragma once
// Tells the user that a download finished through the desktop's
// notification service (org.freedesktop.Notifications), with "Open File"
// and "Open Folder" buttons as notification actions.
#include <QObject>
#include <QString>
#include <functional>
#include <map>

namespace pellago {

struct CompletedTaskInfo {
    QString m_strFullPath;  // the file, or a torrent's content path
    QString m_strSavePath;  // for a torrent: the folder that holds its content
    QString m_strName;
    bool m_bBittorrent = false;
};

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kOpenFileAction = QStringLiteral("open-file");
    static inline const QString kOpenFolderAction = QStringLiteral("open-folder");

    struct Texts {
        QString m_strTitle;
        QString m_strOpenFile;
        QString m_strOpenFolder;
    };

    explicit DesktopNotifier(QObject* parent = nullptr);

    // Shows the notification. `fallback` runs instead when there is no
    // session bus, no service answers, the service shows no action buttons,
    // or it refuses the notification: the buttons must reach the user.
    // Without a session bus it runs before this returns.
    void Announce(const CompletedTaskInfo& info, const Texts& texts, std::function<void()> fallback);

    // What an action does: opening the file, or showing it in its folder.
    static void Perform(const CompletedTaskInfo& info, const QString& action);

private slots:
    void OnActionInvoked(uint id, const QString& action);
    void OnClosed(uint id, uint reason);

private:
    void Notify(const CompletedTaskInfo& info, const Texts& texts, bool bMarkup, std::function<void()> fallback);

    std::map<uint, CompletedTaskInfo> m_mapShown;
    bool m_bSubscribed = false;
};

}  // namespace pellago
