// The main window's creation dialogs and what their OK creates, the
// settings, the properties of a task and the about box.
#include <QDir>
#include <QFileDialog>

#include "about_dialog.h"
#include "create_batch_task_dialog.h"
#include "create_bt_task_dialog.h"
#include "create_magnet_task_dialog.h"
#include "create_task_dialog.h"
#include "create_url_batch_task_dialog.h"
#include "language_table.h"
#include "main_frame.h"
#include "model/app_folders.h"
#include "model/application_option.h"
#include "model/tasks_manager.h"
#include "model/torrent_contents.h"
#include "options_sheet.h"
#include "qt_text.h"
#include "shell/command_line.h"
#include "task_property_view.h"
#include "tasks_category_tree.h"
#include "tasks_view.h"

namespace pellago {

namespace {

// The offered text's download links: split at line feeds, trimmed (so
// carriage returns go), empty pieces and other texts dropped.
QStringList DownloadLinksOf(const QString& text) {
    QStringList links;
    for (const QString& piece : text.split(u'\n')) {
        QString link = piece.trimmed();
        if (!link.isEmpty() && IsDownloadLink(link)) links.push_back(link);
    }
    return links;
}

}  // namespace

void CMainFrame::OnHandOver(quint32 kind, const QString& text) {
    ShowAndRaise();
    if (kind == static_cast<quint32>(HandOverKind::kTorrentFile)) {
        ShowTorrentDialog(text);
    } else if (kind == static_cast<quint32>(HandOverKind::kUrl)) {
        UrlTaskCreateParameter request;
        request.m_strUrl = ToU16String(text);
        OnLinkOffer(request);
    }
}

bool CMainFrame::OnLinkOffer(const UrlTaskCreateParameter& request) {
    const QString text = ToQString(request.m_strUrl);
    const QStringList links = DownloadLinksOf(text);
    bool confirmed = false;
    if (links.size() >= 2) {
        confirmed = ShowLinksDialog(links, request);
    } else if (IsMagnetLink(text)) {
        confirmed = ShowMagnetDialog(text);
    } else {
        CCreateTaskDlg dialog(m_ctx.m_texts, request, ToQString(m_ctx.m_option.m_strDefaultSaveFolder), this);
        confirmed = dialog.exec() == QDialog::Accepted && !m_bShutDown;
        if (confirmed) CreateUrlTask(dialog.Parameter(), dialog.SaveFolder());
    }
    if (confirmed) ShowAndRaise();
    return confirmed;
}

void CMainFrame::OpenTorrentFile() {
    const LanguageTable& texts = m_ctx.m_texts;
    const QString filters = texts.GetText(u"ID_DLG_TORRENT_FILES"_qs) + u" (*.torrent);;"_qs +
                            texts.GetText(u"ID_DLG_ALL_FILES"_qs) + u" (*)"_qs;
    QString path = QFileDialog::getOpenFileName(this, texts.GetText(u"ID_DLG_OPEN_TORRENT"_qs), QString(), filters);
    if (!path.isEmpty()) ShowTorrentDialog(path);
}

bool CMainFrame::ShowTorrentDialog(const QString& torrentPath) {
    CCreateBTTaskDlg dialog(m_ctx.m_texts, m_ctx.m_engine, torrentPath,
                            ToQString(m_ctx.m_option.m_strDefaultSaveFolder), this);
    if (dialog.exec() != QDialog::Accepted || m_bShutDown) return false;
    CreateBittorrentTask(torrentPath, dialog.Contents(), dialog.SaveFolder(), dialog.Name(), dialog.Selection());
    return true;
}

bool CMainFrame::ShowMagnetDialog(const QString& link) {
    CCreateMagnetTaskDlg dialog(m_ctx.m_texts, link, ToQString(m_ctx.m_option.m_strDefaultSaveFolder), this);
    if (dialog.exec() != QDialog::Accepted || m_bShutDown) return false;
    CreateUrlTask(dialog.Parameter(), dialog.SaveFolder());
    return true;
}

bool CMainFrame::ShowBatchDialog() {
    CCreateBatchTaskDlg dialog(m_ctx.m_texts, ToQString(m_ctx.m_option.m_strDefaultSaveFolder), this);
    if (dialog.exec() != QDialog::Accepted || m_bShutDown) return false;
    CreateBatchTasks(dialog.Urls(), dialog.SaveFolder());
    return true;
}

bool CMainFrame::ShowLinksDialog(const QStringList& links, const UrlTaskCreateParameter& request) {
    CCreateURLBatchTaskDlg dialog(m_ctx.m_texts, links, ToQString(m_ctx.m_option.m_strDefaultSaveFolder), this);
    if (dialog.exec() != QDialog::Accepted || m_bShutDown) return false;
    CreateTasksFromLinks(dialog.CheckedLinks(), request, dialog.SaveFolder());
    return true;
}

void CMainFrame::RememberSaveFolder(const QString& folder) {
    m_ctx.m_option.m_strDefaultSaveFolder = ToU16String(folder);
    m_ctx.m_option.SaveOptions(m_ctx.m_folders.OptionsFile());
    if (!folder.isEmpty()) QDir().mkpath(folder);
}

void CMainFrame::AfterTasksCreated() {
    m_pCategoryTree->SelectCategory(CTasksCatagoryTree::kAllTasks);
    RefreshTaskList();
    m_pTasksView->SelectFirstRow();
    UpdateCommandState();
}

CTask* CMainFrame::CreateUrlTask(const UrlTaskCreateParameter& parameter, const QString& saveFolder) {
    RememberSaveFolder(saveFolder);
    CTask* task = m_ctx.m_tasks.AddUrlTask(parameter);
    task->Start(0);
    RefreshTaskList();
    m_ctx.m_tasks.Save();
    AfterTasksCreated();
    return task;
}

CBittorrentTask* CMainFrame::CreateBittorrentTask(const QString& torrentPath, TorrentContents& contents,
                                                  const QString& saveFolder, const QString& name,
                                                  const std::set<int>& selection) {
    RememberSaveFolder(saveFolder);
    BTTaskCreateParameter parameter;
    // The task keeps its own copy; a copy that fails leaves it with the
    // file the user chose.
    std::u16string copy = CopyTorrentIntoFolder(ToU16String(torrentPath), m_ctx.m_folders.TorrentFolder());
    parameter.m_strSource = copy.empty() ? ToU16String(torrentPath) : copy;
    parameter.m_strSaveFolder = ToU16String(saveFolder);
    parameter.m_strName = ToU16String(name);
    parameter.m_setSelectedFiles = selection;
    parameter.m_deqFileSizes = contents.FileSizes();  // every file, padding files too
    CBittorrentTask* task = m_ctx.m_tasks.AddBittorrentTask(parameter, contents.TakeHandle());
    task->Start(0);
    RefreshTaskList();
    m_ctx.m_tasks.Save();
    AfterTasksCreated();
    return task;
}

void CMainFrame::CreateBatchTasks(const QStringList& urls, const QString& saveFolder) {
    RememberSaveFolder(saveFolder);
    for (const QString& url : urls) {
        UrlTaskCreateParameter parameter;
        parameter.m_strUrl = ToU16String(url);
        parameter.m_strSaveFolder = ToU16String(saveFolder);
        m_ctx.m_tasks.AddUrlTask(parameter)->Start(0);
    }
    RefreshTaskList();
    m_ctx.m_tasks.Save();  // once, for the whole series
    AfterTasksCreated();
}

void CMainFrame::CreateTasksFromLinks(const QStringList& links, const UrlTaskCreateParameter& request,
                                      const QString& saveFolder) {
    RememberSaveFolder(saveFolder);
    for (const QString& link : links) {
        UrlTaskCreateParameter parameter;
        parameter.m_strUrl = ToU16String(link);
        parameter.m_strSaveFolder = ToU16String(saveFolder);
        if (!IsMagnetLink(link)) {
            // The page's request goes with its links; a magnet link has no server to send it to.
            parameter.m_strReferer = request.m_strReferer;
            parameter.m_strCookie = request.m_strCookie;
            parameter.m_strPostData = request.m_strPostData;
            parameter.m_nMethod = request.m_nMethod;
        }
        m_ctx.m_tasks.AddUrlTask(parameter)->Start(0);
        RefreshTaskList();
        m_ctx.m_tasks.Save();
    }
    AfterTasksCreated();
}

void CMainFrame::ShowOptions() {
    COptionsSheet sheet(m_ctx.m_texts, m_ctx.m_option, this);
    if (sheet.exec() != QDialog::Accepted || m_bShutDown) return;
    ApplyOptionsSheet(sheet);
}

void CMainFrame::ApplyOptionsSheet(const COptionsSheet& sheet) {
    // Only the pages' fields: a folder a creation dialog stored meanwhile stays.
    sheet.StoreInto(m_ctx.m_option);
    WriteMonitorFileTypes(m_ctx.m_option, m_ctx.m_folders);
    m_ctx.m_option.ApplyOptions(m_ctx.m_engine);
    SetAutoStart(m_ctx.m_option.m_bAutoStart, m_ctx.m_folders);
    m_ctx.m_option.SaveOptions(m_ctx.m_folders.OptionsFile());
}

void CMainFrame::ShowAbout() {
    ShowAndRaise();
    CAboutDlg dialog(m_ctx.m_texts, this);
    dialog.exec();
}

void CMainFrame::ShowSelectedProperties() {
    std::vector<CTask*> selected = m_pTasksView->SelectedTasks();
    if (selected.size() != 1) return;
    CTask* task = selected.front();
    if (task->m_nType == kTaskTypeBittorrent) {
        auto* torrent = static_cast<CBittorrentTask*>(task);
        CCreateBTTaskDlg dialog(m_ctx.m_texts, m_ctx.m_engine, ToQString(torrent->m_createParameter.m_strSource),
                                ToQString(torrent->m_createParameter.m_strSaveFolder), this);
        dialog.SetReadOnly(*torrent);
        if (dialog.exec() != QDialog::Accepted || m_bShutDown) return;
        // The files stay choosable; an empty choice changes nothing.
        std::set<int> selection = dialog.Selection();
        if (selection.empty() || !ContainsTask(torrent) || !torrent->SetSelectedFiles(selection)) return;
        m_ctx.m_tasks.Save();
        m_pPropertyView->Refresh();
        RefreshTaskList();
        return;
    }
    const UrlTaskCreateParameter& parameter = static_cast<CUrlTask*>(task)->m_createParameter;
    if (IsMagnetLink(ToQString(parameter.m_strUrl))) {
        CCreateMagnetTaskDlg dialog(m_ctx.m_texts, ToQString(parameter.m_strUrl), ToQString(parameter.m_strSaveFolder),
                                    this);
        dialog.SetReadOnly();
        dialog.exec();
        return;
    }
    CCreateTaskDlg dialog(m_ctx.m_texts, parameter, ToQString(parameter.m_strSaveFolder), this);
    dialog.SetReadOnly(parameter);
    dialog.exec();
}

bool CMainFrame::ContainsTask(CTask* task) const {
    const std::list<CTask*> tasks = m_ctx.m_tasks.GetAllTasks();
    return std::find(tasks.begin(), tasks.end(), task) != tasks.end();
}

}  // namespace pellago
