// The main window's creation dialogs and what their OK creates, the
// settings, the properties of a task and the about box.
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QUrl>

#include "about_dialog.h"
#include "browser/bridge_names.h"
#include "create_batch_task_dialog.h"
#include "create_bt_task_dialog.h"
#include "create_magnet_task_dialog.h"
#include "create_task_dialog.h"
#include "create_url_batch_task_dialog.h"
#include "language_table.h"
#include "main_frame.h"
#include "model/app_folders.h"
#include "model/application_option.h"
#include "model/desktop_integration.h"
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

int PortOf(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == u"https"_qs ? 443 : scheme == u"ftp"_qs ? 21 : 80);
}

// Scheme, host and port, as the browser keeps cookies apart.
bool SameOrigin(const QString& a, const QString& b) {
    QUrl first(a);
    QUrl second(b);
    // An invalid URL, or a first URL with no host, gives false. So an empty or relative referer
    // never lets cookies through.
    if (!first.isValid() || !second.isValid() || first.host().isEmpty()) return false;
    return first.scheme().compare(second.scheme(), Qt::CaseInsensitive) == 0 &&
           first.host().compare(second.host(), Qt::CaseInsensitive) == 0 && PortOf(first) == PortOf(second);
}

}  // namespace

void CMainFrame::OpenTorrentFile() {
    const LanguageTable& texts = m_ctx.m_texts;
    const QString filters = texts.GetText(u"ID_DLG_TORRENT_FILES"_qs) + u" (*.torrent);;"_qs +
                            texts.GetText(u"ID_DLG_ALL_FILES"_qs) + u" (*)"_qs;
    QString path = QFileDialog::getOpenFileName(this, texts.GetText(u"ID_DLG_OPEN_TORRENT"_qs), QString(), filters);
    // A cancelled file dialog returns an empty path, and then nothing opens.
    if (!path.isEmpty()) ShowTorrentDialog(path);
}

bool CMainFrame::ShowUrlDialog(const UrlTaskCreateParameter& request) {
    CCreateTaskDlg dialog(m_ctx.m_texts, request, ToQString(m_ctx.m_option.m_strDefaultSaveFolder), this);
    // Returns true only when the dialog is accepted and the window was not shut down during its
    // modal loop. The task is built from the dialog's edited parameter and folder.
    if (dialog.exec() != QDialog::Accepted || m_bShutDown) return false;
    CreateUrlTask(dialog.Parameter(), dialog.SaveFolder());
    return true;
}

bool CMainFrame::ShowTorrentDialog(const QString& torrentPath) {
    CCreateBTTaskDlg dialog(m_ctx.m_texts, m_ctx.m_engine, torrentPath,
                            ToQString(m_ctx.m_option.m_strDefaultSaveFolder), this);
    if (dialog.exec() != QDialog::Accepted || m_bShutDown) return false;
    CreateBittorrentTask(torrentPath, dialog.Contents(), dialog.SaveFolder(), dialog.Name(), dialog.Selection());
    return true;
}

// Adds the task without asking, using the default save folder, the name the contents propose and
// every listed file.
void CMainFrame::AddMagnetTorrent(const QString& torrentPath) {
    // A file that cannot be read still gives a task, with nothing chosen.
    TorrentContents contents(m_ctx.m_engine, ToU16String(torrentPath));
    CreateBittorrentTask(torrentPath, contents, ToQString(m_ctx.m_option.m_strDefaultSaveFolder),
                         ToQString(contents.ProposedName()), contents.ListedIndexes());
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

// Stores the folder as the new default and writes the options at once, so the next dialog opens
// there. mkpath also creates missing parents, and it is skipped for an empty folder.
void CMainFrame::RememberSaveFolder(const QString& folder) {
    m_ctx.m_option.m_strDefaultSaveFolder = ToU16String(folder);
    m_ctx.m_option.SaveOptions(m_ctx.m_folders.OptionsFile());
    if (!folder.isEmpty()) QDir().mkpath(folder);
}

void CMainFrame::AfterTasksCreated() {
    // Switches to all tasks so the new task is listed whatever category was shown before.
    m_pCategoryTree->SelectCategory(CTasksCatagoryTree::kAllTasks);
    RefreshTaskList();
    m_pTasksView->SelectFirstRow();
    UpdateCommandState();
}

// Remembers the folder first, then adds, starts, refreshes and saves the task, and finally updates
// the selection and commands. Returns the new task.
CTask* CMainFrame::CreateUrlTask(const UrlTaskCreateParameter& parameter, const QString& saveFolder) {
    RememberSaveFolder(saveFolder);
    CTask* task = m_ctx.m_tasks.AddUrlTask(parameter);
    m_ctx.m_tasks.StartTasks({task});
    RefreshTaskList();
    m_ctx.m_tasks.Save();
    AfterTasksCreated();
    return task;
}

// contents is non-const because its handle is taken and handed to the new task.
CBittorrentTask* CMainFrame::CreateBittorrentTask(const QString& torrentPath, TorrentContents& contents,
                                                  const QString& saveFolder, const QString& name,
                                                  const std::set<int>& selection) {
    RememberSaveFolder(saveFolder);
    BTTaskCreateParameter parameter;
    // The task keeps its own copy; a copy that fails leaves it with the
    // file the user chose.
    std::u16string copy = CopyTorrentIntoFolder(ToU16String(torrentPath), m_ctx.m_folders.TorrentFolder());
    // CopyTorrentIntoFolder reports a failed copy as an empty string, and then the original path
    // is used.
    parameter.m_strSource = copy.empty() ? ToU16String(torrentPath) : copy;
    parameter.m_strSaveFolder = ToU16String(saveFolder);
    parameter.m_strName = ToU16String(name);
    parameter.m_setSelectedFiles = selection;
    parameter.m_deqFileSizes = contents.FileSizes();  // every file, padding files too
    CBittorrentTask* task = m_ctx.m_tasks.AddBittorrentTask(parameter, contents.TakeHandle());
    m_ctx.m_tasks.StartTasks({task});
    RefreshTaskList();
    m_ctx.m_tasks.Save();
    AfterTasksCreated();
    return task;
}

// Each URL is added and started in turn, and the list is refreshed and saved once after the loop.
// An empty list still saves and resets the selection.
void CMainFrame::CreateBatchTasks(const QStringList& urls, const QString& saveFolder) {
    RememberSaveFolder(saveFolder);
    for (const QString& url : urls) {
        UrlTaskCreateParameter parameter;
        parameter.m_strUrl = ToU16String(url);
        parameter.m_strSaveFolder = ToU16String(saveFolder);
        m_ctx.m_tasks.StartTasks({m_ctx.m_tasks.AddUrlTask(parameter)});
    }
    RefreshTaskList();
    m_ctx.m_tasks.Save();  // once, for the whole series
    AfterTasksCreated();
}

void CMainFrame::CreateTasksFromLinks(const QStringList& links, const UrlTaskCreateParameter& request,
                                      const QString& saveFolder) {
    RememberSaveFolder(saveFolder);
    // Unlike CreateBatchTasks, this refreshes and saves after each link, so the links created
    // before a failure are already saved.
    for (const QString& link : links) {
        UrlTaskCreateParameter parameter;
        parameter.m_strUrl = ToU16String(link);
        parameter.m_strSaveFolder = ToU16String(saveFolder);
        if (!IsMagnetLink(link)) {
            // The page's request goes with its links; a magnet link has no server to send it to.
            parameter.m_strReferer = request.m_strReferer;
            // The page's cookies only to the page's own server: a link to
            // another host must not learn them.
            if (SameOrigin(link, ToQString(request.m_strReferer))) parameter.m_strCookie = request.m_strCookie;
            parameter.m_strPostData = request.m_strPostData;
            parameter.m_nMethod = request.m_nMethod;
        }
        m_ctx.m_tasks.StartTasks({m_ctx.m_tasks.AddUrlTask(parameter)});
        RefreshTaskList();
        m_ctx.m_tasks.Save();
    }
    AfterTasksCreated();
}

void CMainFrame::ShowOptions() {
    // The settings are applied only when the sheet is accepted and no shutdown happened while it
    // was open.
    COptionsSheet sheet(m_ctx.m_texts, m_ctx.m_option, this);
    PrepareOptionsSheet(sheet);
    if (sheet.exec() != QDialog::Accepted || m_bShutDown) return;
    ApplyOptionsSheet(sheet);
}

void CMainFrame::PrepareOptionsSheet(COptionsSheet& sheet) {
    QCheckBox* box = sheet.Bittorrent().m_pMagnetHandler;
    // The magnet checkbox appears only with a desktop integration. It starts checked when the
    // registered handler is this program's entry.
    box->setVisible(m_ctx.m_pDesktop != nullptr);
    if (m_ctx.m_pDesktop != nullptr) box->setChecked(MagnetHandler(*m_ctx.m_pDesktop) == kMagnetHandlerEntryName);
}

void CMainFrame::ApplyOptionsSheet(const COptionsSheet& sheet) {
    // Only the pages' fields: a folder a creation dialog stored meanwhile stays.
    sheet.StoreInto(m_ctx.m_option);
    // The order is: store the fields, write the file types, apply to the engine, and set the queue
    // limits. The list is then refreshed because queue changes can move tasks between categories.
    WriteMonitorFileTypes(m_ctx.m_option, m_ctx.m_folders);
    m_ctx.m_option.ApplyOptions(m_ctx.m_engine);
    m_ctx.m_tasks.SetQueueLimits(m_ctx.m_option.GetQueueLimits());
    RefreshTaskList();
    SetAutoStart(m_ctx.m_option.m_bAutoStart, m_ctx.m_folders);
    m_ctx.m_option.SaveOptions(m_ctx.m_folders.OptionsFile());
    // Checked: the user gives the links to this program, over any other.
    // Unchecked changes nothing: which program had them before is not known.
    if (m_ctx.m_pDesktop != nullptr && sheet.Bittorrent().m_pMagnetHandler->isChecked())
        RegisterMagnetProtocol(*m_ctx.m_pDesktop, m_ctx.m_folders.ExecutableFolder() / bridge::kProgram);
}

void CMainFrame::ShowAbout() {
    // Shows the main window first so the modal about box opens over a visible window.
    ShowAndRaise();
    CAboutDlg dialog(m_ctx.m_texts, this);
    dialog.exec();
}

void CMainFrame::ShowSelectedProperties() {
    std::vector<CTask*> selected = m_pTasksView->SelectedTasks();
    if (selected.size() != 1) return;
    CTask* task = selected.front();
    // A torrent reopens its creation dialog in read-only mode. Any other task is treated as a URL
    // task, shown as a magnet or URL dialog.
    if (task->m_nType == kTaskTypeBittorrent) {
        auto* torrent = static_cast<CBittorrentTask*>(task);
        CCreateBTTaskDlg dialog(m_ctx.m_texts, m_ctx.m_engine, ToQString(torrent->m_createParameter.m_strSource),
                                ToQString(torrent->m_createParameter.m_strSaveFolder), this);
        dialog.SetReadOnly(*torrent);
        if (dialog.exec() != QDialog::Accepted || m_bShutDown) return;
        // The files stay choosable; an empty choice changes nothing.
        std::set<int> selection = dialog.Selection();
        // The dialog is modal and the task may have been removed meanwhile, so it is checked
        // against the manager before its files change.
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

// A linear search of the full list, used to check pointers that outlived a modal dialog or came
// from another view.
bool CMainFrame::ContainsTask(CTask* task) const {
    const std::list<CTask*> tasks = m_ctx.m_tasks.GetAllTasks();
    return std::find(tasks.begin(), tasks.end(), task) != tasks.end();
}

}  // namespace pellago
