#pragma once
// The application's one top-level window: category tree, task list and
// property area, menus, toolbar, status bar and tray icon, and the
// one-second timer that drives the whole application.
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "completion_controller.h"
#include "link_offer_controller.h"
#include "model/dht_bootstrap.h"
#include "model/task_queue.h"
#include "media_player_dlg.h"
#include "task_list_model.h"

class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QToolButton;

namespace pellago {

class AppFolders;
struct DesktopPaths;
class CBittorrentTask;
class COptionsSheet;
class CShutdownDlg;
class CTask;
class CTaskCompleteDlg;
class CTaskPropertyTabView;
class CTasksCatagoryTree;
class CTasksView;
class CUrlTask;
class EngineInterface;
class LanguageTable;
class RemoteConfigLoader;
class SleepInhibitor;
class Statistic;
class TasksManager;
class TaskStreamingManager;
class TorrentContents;
struct ApplicationOption;
struct CompletedTaskInfo;
struct ConfigData;
struct UrlTaskCreateParameter;

// What the window works on; all of it outlives the window.
struct MainFrameContext {
    TasksManager& m_tasks;
    ApplicationOption& m_option;
    const AppFolders& m_folders;
    LanguageTable& m_texts;
    EngineInterface& m_engine;
    // The report queue; without one (or without a report server in the
    // settings) nothing is reported.
    Statistic* m_pReports = nullptr;
    // Play while downloading; null: no player.
    TaskStreamingManager* m_pStreams = nullptr;
    // The user's desktop folders, for the "magnet:" handler choice in the
    // options; null: the options do not offer it.
    const DesktopPaths* m_pDesktop = nullptr;
};

// Lays out the window and routes what happens in it: link offers go to a
// LinkOfferController, finished tasks to a CompletionController; both come
// back here for the creation dialogs.
class CMainFrame : public QMainWindow, public LinkOfferDialogs, public CompletionDialogs {
    Q_OBJECT
public:
    static constexpr int kTimerIntervalMs = 1000;
    // The window's size when it opens.
    static constexpr int kDefaultWidth = 1000;
    static constexpr int kDefaultHeight = 640;

    explicit CMainFrame(const MainFrameContext& context, QWidget* parent = nullptr);
    ~CMainFrame() override;

    // The creation steps: the task list and engine, options, languages,
    // the widgets' texts, tray icon and timer; shows the window unless
    // started with "/autorun".
    void Create(bool bAutorun);
    // Stops the timer, stops and saves every task, shuts the engine down
    // and removes the tray icon. Runs once.
    void Shutdown();

    // The timer's work, in order; public so that tests tick by hand.
    void OnTimer();
    // Every row by default; the timer reads only the rows of tasks the
    // engine has (see TaskListModel::Scope).
    void RefreshTaskList(TaskListModel::Scope scope = TaskListModel::Scope::kAllRows);
    void UpdateCommandState();

    // A hand-over from another instance: 0 a .torrent path, 1 a URL.
    void OnHandOver(quint32 kind, const QString& text);
    // Brings the window up and to the front.
    void ShowAndRaise();
    // Link offers (LinkOfferController): the dialog that fits the offered
    // text, its tasks on OK; true when it was confirmed.
    bool OnLinkOffer(const UrlTaskCreateParameter& request) { return m_pLinkOffers->OnLinkOffer(request); }
    // A browser's request (D-Bus CreateUrlTask): 0 when the link is already
    // downloading (nothing shown) or the dialog was confirmed, else 1.
    int OnBrowserRequest(const UrlTaskCreateParameter& request) { return m_pLinkOffers->OnBrowserRequest(request); }
    bool IsOfferPending() const { return m_pLinkOffers->IsOfferPending(); }
    // Seconds since 1970 of the system clock; tests move time.
    void SetClock(std::function<int64_t()> fnNow) { m_pLinkOffers->SetClock(std::move(fnNow)); }
    LinkOfferController& LinkOffers() { return *m_pLinkOffers; }

    // The remote configuration (message 1029): a newer version with a URL
    // enables Upgrade and marks the Help menu.
    void OnRemoteConfig(const ConfigData& data);
    bool IsUpgradeAvailable() const { return m_bUpgradeAvailable; }
    // The Upgrade command: the URL dialog with the new version's link.
    bool Upgrade();

    // The creation dialogs; each creates and starts its tasks on OK.
    bool ShowUrlDialog(const UrlTaskCreateParameter& request) override;
    void OpenTorrentFile();  // the file chooser, then the torrent dialog
    bool ShowTorrentDialog(const QString& torrentPath) override;
    bool ShowMagnetDialog(const QString& link) override;
    bool ShowBatchDialog();
    bool ShowLinksDialog(const QStringList& links, const UrlTaskCreateParameter& request) override;
    // The torrent a magnet link fetched, every file chosen, in the default
    // folder, without asking.
    void AddMagnetTorrent(const QString& torrentPath) override;
    void ShowOptions();
    void ShowAbout();

    // What a confirmed dialog does. The folder becomes the default one
    // (saved, created when missing) before the tasks are made.
    CTask* CreateUrlTask(const UrlTaskCreateParameter& parameter, const QString& saveFolder);
    // Copies the .torrent into the torrent folder, adds the task with the
    // contents' handle and starts it.
    CBittorrentTask* CreateBittorrentTask(const QString& torrentPath, TorrentContents& contents,
                                          const QString& saveFolder, const QString& name,
                                          const std::set<int>& selection);
    void CreateBatchTasks(const QStringList& urls, const QString& saveFolder);
    void CreateTasksFromLinks(const QStringList& links, const UrlTaskCreateParameter& request,
                              const QString& saveFolder);
    // The files tab's check boxes changed: the choice goes to the task (and
    // the list is saved) while it is the one selected task. An empty
    // choice changes nothing; the boxes show the task's choice again.
    void ChooseTorrentFiles(CBittorrentTask* task, const std::set<int>& files);
    // The task's own limits, from its properties: kept in the task file and
    // handed to its running engine task.
    void ChangeSpeedLimits(CTask* task, const TaskSpeedLimits& limits);
    // The sheet's state that lives outside the options record: whether
    // this program opens "magnet:" links now.
    void PrepareOptionsSheet(COptionsSheet& sheet);
    // The confirmed settings, in order: the pages' values, the monitored
    // file types, the engine, autostart, the options file; and the
    // "magnet:" links, when the box asks for them.
    void ApplyOptionsSheet(const COptionsSheet& sheet);

    // Finished tasks (CompletionController).
    CShutdownDlg* ShutdownCountdown() const { return m_pCompletions->ShutdownCountdown(); }
    std::vector<CTaskCompleteDlg*> CompletionWindows() const { return m_pCompletions->CompletionWindows(); }
    // What the countdown runs at 0 (logind's PowerOff); tests watch it.
    void SetShutdownComputer(std::function<void()> fnShutdown) {
        m_pCompletions->SetShutdownComputer(std::move(fnShutdown));
    }
    CompletionController& Completions() { return *m_pCompletions; }

    // Commands.
    // Start and stop go through the download queue: a start beyond the
    // maximum waits, a stop by hand leaves the queue.
    void StartSelected();
    void StopSelected();
    // The selected tasks up, down, to the top or to the bottom among the
    // rows shown; the list's order is the queue's.
    void MoveSelected(QueueMove how);
    void DeleteSelected();
    void OpenSelectedFolder();
    void ShowSelectedProperties();
    void ActivateTask(CTask* task);  // double click
    void SelectLanguage(int index);  // position in the Language menu
    // Play while downloading (main_frame_player.cpp): the media files of
    // the single selected torrent task as a menu under the play button;
    // choosing one starts the task in streaming mode (or switches it) and
    // opens the one player window.
    bool CanPlaySelected();
    void ShowPlayMenu();
    CMediaPlayerDlg* PlayFile(CBittorrentTask* task, int32_t file, const QString& path);
    CMediaPlayerDlg* Player() const { return m_pPlayer.data(); }

    CTasksView& TasksView() { return *m_pTasksView; }
    CTasksCatagoryTree& CategoryTree() { return *m_pCategoryTree; }
    CTaskPropertyTabView& PropertyView() { return *m_pPropertyView; }
    QAction* Action(const char* name) const;
    QMenu* LanguageMenu() const { return m_pLanguageMenu; }
    QString NetworkText() const;
    QString SelectionText() const;
    bool IsInhibitingSleep() const;
    std::list<CTask*> CategoryTasks();

signals:
    // Exit from the menus or the tray.
    void exitRequested();
    // A remote configuration was read and handled.
    void remoteConfigHandled();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The queue's move commands: action name and move.
    static constexpr std::pair<const char*, QueueMove> kMoveCommands[] = {
        {"moveUp", QueueMove::kUp}, {"moveDown", QueueMove::kDown},
        {"moveTop", QueueMove::kTop}, {"moveBottom", QueueMove::kBottom}};

    void BuildActions();
    void BuildMenus();
    void BuildToolBar();
    void BuildTray();
    void ApplyTexts();
    void RebuildLanguageMenu();
    void ChooseStartLanguage();
    void OnSelectionChanged();
    void ShowContextMenu(const QPoint& globalPosition);
    void UpdateStatusBar();
    void RememberSaveFolder(const QString& folder);
    // The list after a dialog created tasks: all tasks, the first row selected.
    void AfterTasksCreated();
    // The start report and the remote configuration, when a report server is set.
    void StartRemoteContacts();
    void QueueReport(const std::string& path);
    void QueueCompletionReport(CTask* task);
    // Still in the list (a task may go while a dialog is open).
    bool ContainsTask(CTask* task) const;
    void SetAction(const char* name, QAction* action);

    MainFrameContext m_ctx;
    DhtBootstrap m_dhtBootstrap;
    QTimer m_timer;
    CTasksCatagoryTree* m_pCategoryTree;
    CTasksView* m_pTasksView;
    CTaskPropertyTabView* m_pPropertyView;
    QLabel* m_pStatusSelection;
    QLabel* m_pStatusNetwork;
    QMenu* m_pFileMenu = nullptr;
    QMenu* m_pLanguageMenu = nullptr;
    QMenu* m_pToolsMenu = nullptr;
    QMenu* m_pHelpMenu = nullptr;
    QMenu* m_pCreateMenu = nullptr;
    QMenu* m_pTrayMenu = nullptr;
    QToolButton* m_pCreateButton = nullptr;
    QSystemTrayIcon* m_pTray = nullptr;
    SleepInhibitor* m_pInhibitor;
    QPointer<CMediaPlayerDlg> m_pPlayer;
    std::unique_ptr<LinkOfferController> m_pLinkOffers;
    std::unique_ptr<CompletionController> m_pCompletions;
    // Reports and the upgrade check.
    std::string m_strReportBase;  // "" contacts no server
    std::unique_ptr<RemoteConfigLoader> m_pConfigLoader;
    bool m_bUpgradeAvailable = false;
    QString m_strUpgradeUrl;
    std::vector<std::pair<const char*, QAction*>> m_vecActions;
    bool m_bTrayActive = false;
    bool m_bCreated = false;
    bool m_bShutDown = false;
};

}  // namespace pellago
