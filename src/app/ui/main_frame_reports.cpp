// The report server: the start and completion reports, the remote
// configuration and the Upgrade command it may enable. With no server in
// the settings, which is the default, none of it contacts anything.
#include <QAction>
#include <QPointer>

#include "main_frame.h"
#include "model/application_option.h"
#include "model/tasks_manager.h"
#include "qt_text.h"
#include "report/config_data.h"
#include "report/remote_config_loader.h"
#include "report/report_text.h"
#include "report/statistic.h"
#include "shell/command_line.h"

namespace pellago {

void CMainFrame::StartRemoteContacts() {
    m_strReportBase = ReportServerBase(ReadSettingsValue(m_ctx.m_folders, kReportServerSetting));
    if (m_strReportBase.empty()) return;
    // The result comes on the loader's worker and is handled on this
    // thread; the loader is gone (and drops it) before the window is.
    QPointer<CMainFrame> self(this);
    m_pConfigLoader = std::make_unique<RemoteConfigLoader>(
        m_strReportBase + std::string(kRemoteConfigPath), [self](ConfigData data) {
            QMetaObject::invokeMethod(self.data(), [self, data] {
                if (self) self->OnRemoteConfig(data);
            }, Qt::QueuedConnection);
        });
    m_pConfigLoader->Start();
    QueueReport(StartReportPath());
}

void CMainFrame::QueueReport(const std::string& path) {
    if (m_strReportBase.empty() || m_ctx.m_pReports == nullptr) return;
    m_ctx.m_pReports->PostReport(m_strReportBase + path);
}

void CMainFrame::QueueCompletionReport(CTask* task) {
    if (task->m_nType == kTaskTypeBittorrent) {
        QueueReport(CompletionReportPath(ReportedTaskKind::kBittorrent, {}));
        return;
    }
    const UrlTaskCreateParameter& parameter = static_cast<CUrlTask*>(task)->m_createParameter;
    ReportedTaskKind kind = IsMagnetLink(ToQString(parameter.m_strUrl)) ? ReportedTaskKind::kMagnet : ReportedTaskKind::kUrl;
    QueueReport(CompletionReportPath(kind, EncodeReportText(parameter.m_strReferer)));
}

void CMainFrame::OnRemoteConfig(const ConfigData& data) {
    if (m_bShutDown) return;
    const QString current = QString::fromStdString(data.Value("version", "current"));
    const QString url = QString::fromStdString(data.Value("version", "url")).trimmed();
    // The link goes into the URL dialog: only what a URL task downloads.
    if (!current.isEmpty() && !url.isEmpty() && IsNewerVersion(current.toStdString()) && IsDownloadLink(url) &&
        !IsMagnetLink(url)) {
        m_bUpgradeAvailable = true;
        m_strUpgradeUrl = url;
        ApplyTexts();
    }
    emit remoteConfigHandled();
}

bool CMainFrame::Upgrade() {
    if (!m_bUpgradeAvailable) return false;
    UrlTaskCreateParameter request;
    request.m_strUrl = ToU16String(m_strUpgradeUrl);
    if (!ShowUrlDialog(request)) return false;
    ShowAndRaise();
    return true;
}

}  // namespace pellago
