/*
 * Builds the main window and runs its life: widgets and actions in the constructor, loading and
 * start-up in Create, periodic work in OnTimer, and ordered teardown in Shutdown. Actions come
 * from the kCommands table. BuildActions creates them and keeps them by name, every other step
 * finds them with Action(), and ApplyTexts gives them their texts from the same table. Menus,
 * toolbar and actions are built with empty texts, and they get their words only once Create calls
 * ApplyTexts. Create must run before Shutdown does anything, and both run at most once.
 */
#include "main_frame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QToolButton>

#include "app_icons.h"
#include "language_table.h"
#include "model/app_folders.h"
#include "model/application_option.h"
#include "model/tasks_manager.h"
#include "network_status.h"
#include "qt_text.h"
#include "report/remote_config_loader.h"
#include "shell/command_line.h"
#include "shell/sleep_inhibitor.h"
#include "system_language.h"
#include "task_property_view.h"
#include "tasks_category_tree.h"
#include "tasks_view.h"

namespace pellago {

namespace {

// Menu and toolbar commands: object name, text key, shortcut.
struct CommandRow {
    // The name is both the action's object name and its key in Action(); the text key is looked up
    // in the language table; a null shortcut means the action has no key.
    const char* m_szName;
    const char16_t* m_szKey;
    const char* m_szShortcut;
};

// Action() finds only names listed here, and BuildActions and ApplyTexts call methods straight on
// its result, so every name those steps use must appear in this table, including the move names of
// kMoveCommands.
constexpr CommandRow kCommands[] = {
    {"createUrlTask", u"ID_CREATE_TASK_MENU", "Ctrl+U"},
    {"createTorrentTask", u"ID_CREATE_BT_TASK_MENU", "Ctrl+O"},
    {"createMagnetTask", u"ID_CREATE_MAGNET_TASK_MENU", "Ctrl+M"},
    {"createBatchTask", u"ID_CREATE_BATCH_TASK_MENU", "Ctrl+B"},
    {"exit", u"ID_EXIT_MENU", nullptr},
    {"shutdownWhenDone", u"ID_SHUTDOWN_MENU", nullptr},
    {"about", u"ID_ABOUT_MENU", "F1"},
    {"upgrade", u"ID_UPGRADE_MENU", nullptr},
    {"start", u"ID_CONTEXT_MENU_START_TASK", "F5"},
    {"stop", u"ID_CONTEXT_MENU_STOP_TASK", "F6"},
    {"delete", u"ID_CONTEXT_MENU_DELETE_TASK", "Delete"},
    {"moveUp", u"ID_CONTEXT_MENU_MOVE_UP", "Ctrl+Up"},
    {"moveDown", u"ID_CONTEXT_MENU_MOVE_DOWN", "Ctrl+Down"},
    {"moveTop", u"ID_CONTEXT_MENU_MOVE_TOP", "Ctrl+Home"},
    {"moveBottom", u"ID_CONTEXT_MENU_MOVE_BOTTOM", "Ctrl+End"},
    {"play", u"ID_TOOLBAR_PLAY", "F7"},
    {"settings", u"ID_TOOLBAR_SETTINGS", nullptr},
    {"openFolder", u"ID_CONTEXT_MENU_OPEN_FOLDER", nullptr},
    {"properties", u"ID_CONTEXT_MENU_TASK_PROPERTIES", nullptr},
    {"trayShow", u"ID_SHOW_PELLAGO", nullptr},
    {"trayExit", u"ID_EXIT", nullptr},
};

}  // namespace

// Child widgets take this window as parent; the two controllers are owned here and get the window
// back as their dialogs interface. Nothing is loaded or started until Create; the timer is only
// configured below.
CMainFrame::CMainFrame(const MainFrameContext& context, QWidget* parent)
    : QMainWindow(parent),
      m_ctx(context),
      m_dhtBootstrap(context.m_folders.DhtBootstrapFile()),
      m_pCategoryTree(new CTasksCatagoryTree(this)),
      m_pTasksView(new CTasksView(this)),
      m_pPropertyView(new CTaskPropertyTabView(context.m_texts, context.m_engine, this)),
      m_pStatusSelection(new QLabel(this)),
      m_pStatusNetwork(new QLabel(this)),
      m_pInhibitor(new SleepInhibitor(this)),
      m_pLinkOffers(std::make_unique<LinkOfferController>(context.m_tasks, context.m_option, *this)),
      m_pCompletions(std::make_unique<CompletionController>(context.m_tasks, context.m_texts, *this)) {
    setObjectName(u"mainFrame"_qs);
    setWindowTitle(u"Pellago"_qs);
    setWindowIcon(ApplicationIcon());
    resize(kDefaultWidth, kDefaultHeight);

    // This splitter gets its parent when it is added to the horizontal one; 420 and 210 keep the
    // same 2:1 split as the stretch factors.
    auto* right = new QSplitter(Qt::Vertical);
    right->addWidget(m_pTasksView);
    right->addWidget(m_pPropertyView);
    right->setStretchFactor(0, 2);
    right->setStretchFactor(1, 1);
    right->setSizes({420, 210});
    // Only the right side has a stretch factor, so extra width goes to the list and properties;
    // 150 plus 850 matches kDefaultWidth.
    auto* split = new QSplitter(Qt::Horizontal, this);
    split->addWidget(m_pCategoryTree);
    split->addWidget(right);
    split->setStretchFactor(1, 1);
    split->setSizes({150, 850});
    setCentralWidget(split);

    // Plain text, so any markup characters in network or selection text show as they are.
    m_pStatusSelection->setTextFormat(Qt::PlainText);
    m_pStatusNetwork->setTextFormat(Qt::PlainText);
    // The stretch values 3 and 2 give the selection label three fifths of the free width.
    statusBar()->addWidget(m_pStatusSelection, 3);
    statusBar()->addWidget(m_pStatusNetwork, 2);

    // Menus and toolbar look actions up by name, so actions come first; the toolbar's create
    // button uses the menu that BuildMenus makes, so menus come before it.
    BuildActions();
    BuildMenus();
    BuildToolBar();

    connect(m_pLinkOffers.get(), &LinkOfferController::offerConfirmed, this, &CMainFrame::ShowAndRaise);
    // The checkable action's state goes straight to the completion controller; nothing else keeps
    // it.
    connect(Action("shutdownWhenDone"), &QAction::toggled, m_pCompletions.get(),
            &CompletionController::SetShutdownWhenDone);
    connect(m_pCompletions.get(), &CompletionController::taskHandled, this, &CMainFrame::QueueCompletionReport);

    // A new category may show tasks not yet in the model, so every row is read, not just the
    // engine rows the timer refreshes.
    connect(m_pCategoryTree, &CTasksCatagoryTree::categoryChanged, this, [this] {
        RefreshTaskList();
        UpdateCommandState();
    });
    connect(m_pTasksView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CMainFrame::OnSelectionChanged);
    m_pPropertyView->FilesTab().SetSelectionHandler(
        [this](CBittorrentTask* task, const std::set<int>& files) { ChooseTorrentFiles(task, files); });
    m_pPropertyView->GeneralTab().SetLimitsHandler(
        [this](CTask* task, const TaskSpeedLimits& limits) { ChangeSpeedLimits(task, limits); });
    connect(m_pTasksView, &CTasksView::taskActivated, this, &CMainFrame::ActivateTask);
    connect(m_pTasksView, &CTasksView::contextMenuWanted, this, &CMainFrame::ShowContextMenu);
    // The timer starts only in Create, so no tick runs before tasks and options are loaded.
    m_timer.setInterval(kTimerIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &CMainFrame::OnTimer);
}

CMainFrame::~CMainFrame() {
    // Shutdown returns at once when it already ran or Create never did, so calling it here after
    // main has called it does no harm.
    Shutdown();
    // The player is a window of its own, with no parent to take it along.
    delete m_pPlayer.data();
}

// Only the pointer to the name is kept, so names must live as long as the window; the table's
// literals do.
void CMainFrame::SetAction(const char* name, QAction* action) {
    action->setObjectName(QLatin1String(name));
    m_vecActions.emplace_back(name, action);
}

// A linear search that compares contents with qstrcmp, so a different pointer with the same text
// still matches; an unknown name gives null.
QAction* CMainFrame::Action(const char* name) const {
    for (const auto& [actionName, action] : m_vecActions)
        if (qstrcmp(actionName, name) == 0) return action;
    return nullptr;
}

void CMainFrame::BuildActions() {
    for (const CommandRow& row : kCommands) {
        auto* action = new QAction(this);
        // The shortcut text is read in QKeySequence's portable form, e.g. "Ctrl+Up".
        if (row.m_szShortcut != nullptr) action->setShortcut(QKeySequence(QLatin1String(row.m_szShortcut)));
        SetAction(row.m_szName, action);
    }
    Action("start")->setIcon(ToolbarIcon(ToolIcon::kStart));
    Action("stop")->setIcon(ToolbarIcon(ToolIcon::kStop));
    Action("delete")->setIcon(ToolbarIcon(ToolIcon::kDelete));
    Action("play")->setIcon(ToolbarIcon(ToolIcon::kPlay));
    Action("settings")->setIcon(ToolbarIcon(ToolIcon::kSettings));
    Action("shutdownWhenDone")->setCheckable(true);

    connect(Action("createUrlTask"), &QAction::triggered, this, [this] { ShowUrlDialog(UrlTaskCreateParameter{}); });
    connect(Action("createTorrentTask"), &QAction::triggered, this, &CMainFrame::OpenTorrentFile);
    connect(Action("createMagnetTask"), &QAction::triggered, this, [this] { ShowMagnetDialog(QString()); });
    connect(Action("createBatchTask"), &QAction::triggered, this, &CMainFrame::ShowBatchDialog);
    connect(Action("settings"), &QAction::triggered, this, &CMainFrame::ShowOptions);
    // Exit commands only emit the signal; main quits the event loop from it, queued, and then
    // calls Shutdown.
    connect(Action("exit"), &QAction::triggered, this, &CMainFrame::exitRequested);
    connect(Action("trayExit"), &QAction::triggered, this, &CMainFrame::exitRequested);
    connect(Action("trayShow"), &QAction::triggered, this, &CMainFrame::ShowAndRaise);
    connect(Action("about"), &QAction::triggered, this, &CMainFrame::ShowAbout);
    connect(Action("start"), &QAction::triggered, this, &CMainFrame::StartSelected);
    connect(Action("stop"), &QAction::triggered, this, &CMainFrame::StopSelected);
    connect(Action("delete"), &QAction::triggered, this, &CMainFrame::DeleteSelected);
    connect(Action("openFolder"), &QAction::triggered, this, &CMainFrame::OpenSelectedFolder);
    connect(Action("properties"), &QAction::triggered, this, &CMainFrame::ShowSelectedProperties);
    connect(Action("play"), &QAction::triggered, this, &CMainFrame::ShowPlayMenu);
    connect(Action("upgrade"), &QAction::triggered, this, &CMainFrame::Upgrade);
    // `how = how` copies the move into the lambda, so each action keeps its own move.
    for (const auto& [name, how] : kMoveCommands) {
        connect(Action(name), &QAction::triggered, this, [this, how = how] { MoveSelected(how); });
        // In no menu bar or toolbar: the window itself carries the keys.
        addAction(Action(name));
    }
    // Play follows the selection; Upgrade waits for news of a newer version.
    for (const char* later : {"play", "upgrade"}) Action(later)->setEnabled(false);
}

// Titles stay empty until ApplyTexts. The File menu takes the very same action objects as the
// create menu, so a text or state set once shows in both.
void CMainFrame::BuildMenus() {
    m_pCreateMenu = new QMenu(this);
    for (const char* name : {"createUrlTask", "createTorrentTask", "createMagnetTask", "createBatchTask"})
        m_pCreateMenu->addAction(Action(name));
    m_pFileMenu = menuBar()->addMenu(QString());
    m_pFileMenu->addActions(m_pCreateMenu->actions());
    m_pFileMenu->addSeparator();
    m_pFileMenu->addAction(Action("exit"));
    m_pLanguageMenu = menuBar()->addMenu(QString());
    m_pToolsMenu = menuBar()->addMenu(QString());
    m_pToolsMenu->addAction(Action("shutdownWhenDone"));
    m_pHelpMenu = menuBar()->addMenu(QString());
    m_pHelpMenu->addAction(Action("about"));
    m_pHelpMenu->addAction(Action("upgrade"));
}

// The create button opens its menu on any click (InstantPopup); its text, like the toolbar's, is
// set later by ApplyTexts.
void CMainFrame::BuildToolBar() {
    QToolBar* bar = addToolBar(QString());
    bar->setObjectName(u"mainToolBar"_qs);
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    bar->setIconSize(QSize(24, 24));
    m_pCreateButton = new QToolButton(bar);
    m_pCreateButton->setIcon(ToolbarIcon(ToolIcon::kCreate));
    m_pCreateButton->setMenu(m_pCreateMenu);
    m_pCreateButton->setPopupMode(QToolButton::InstantPopup);
    m_pCreateButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    bar->addWidget(m_pCreateButton);
    bar->addSeparator();
    bar->addAction(Action("start"));
    bar->addAction(Action("stop"));
    bar->addSeparator();
    bar->addAction(Action("delete"));
    bar->addSeparator();
    bar->addAction(Action("play"));
    bar->addSeparator();
    bar->addAction(Action("settings"));
}

void CMainFrame::BuildTray() {
    // Without a system tray m_pTray stays null: closeEvent then exits instead of hiding, and
    // OnTimer skips the icon.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    m_pTrayMenu = new QMenu(this);
    m_pTrayMenu->addAction(Action("trayShow"));
    m_pTrayMenu->addAction(Action("trayExit"));
    m_pTray = new QSystemTrayIcon(ApplicationIcon(), this);
    m_pTray->setToolTip(u"Pellago"_qs);
    m_pTray->setContextMenu(m_pTrayMenu);
    connect(m_pTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) ShowAndRaise();
    });
    m_pTray->show();
}

// m_bCreated makes a second call a no-op and lets Shutdown know there is something to undo.
void CMainFrame::Create(bool bAutorun) {
    if (m_bCreated) return;
    m_bCreated = true;
    m_ctx.m_tasks.Initialize();
    // Options come before the language choice, which reads the saved language, and before
    // ApplyOptions hands them to the engine. The language folder is loaded first so the choice
    // picks among languages that exist.
    m_ctx.m_option.LoadOptions(m_ctx.m_folders.OptionsFile());
    m_ctx.m_texts.LoadFolder(QDir(QString::fromStdString(m_ctx.m_folders.LanguageFolder().string())));
    ChooseStartLanguage();
    m_ctx.m_option.ApplyOptions(m_ctx.m_engine);
    // The first pass of the queue: what ran or waited at the last exit
    // starts again, the first of it up to the maxima.
    m_ctx.m_tasks.SetQueueLimits(m_ctx.m_option.GetQueueLimits());
    WriteMonitorFileTypes(m_ctx.m_option, m_ctx.m_folders);
    if (m_ctx.m_option.m_bAutoStart) SetAutoStart(true, m_ctx.m_folders);
    StartRemoteContacts();
    // The tray is built before ApplyTexts so its two actions get their texts in the same pass.
    BuildTray();
    m_timer.start();
    ApplyTexts();
    RefreshTaskList();
    UpdateCommandState();
    m_pTasksView->setFocus();  // the keys (F5, F6, Delete, Ctrl+A) act on the list
    // Queued to the event loop, so the window first appears once the application runs; "/autorun"
    // leaves it hidden.
    if (!bAutorun) QTimer::singleShot(0, this, &CMainFrame::ShowAndRaise);
}

void CMainFrame::ChooseStartLanguage() {
    ApplicationOption& option = m_ctx.m_option;
    // A saved language wins; otherwise one is derived from the messages locale and saved, so later
    // starts skip this step.
    if (!option.m_strLanguage.empty()) {
        m_ctx.m_texts.SelectLanguage(ToQString(option.m_strLanguage));
        return;
    }
    int id = WindowsLanguageIdForLocale(MessagesLocaleFromEnvironment());
    QString name = LanguageForSystemId(m_ctx.m_texts, id);
    option.m_strLanguage = ToU16String(name);
    option.SaveOptions(m_ctx.m_folders.OptionsFile());
    m_ctx.m_texts.SelectLanguage(name);
}

void CMainFrame::SelectLanguage(int index) {
    QStringList names = m_ctx.m_texts.GetLanguageNames();
    // Nothing happens for an index outside the list or for the language already in use. With names
    // {"English", "Deutsch"} and English current, index 1 selects Deutsch, saves it and rewrites
    // every text.
    if (index < 0 || index >= names.size() || names[index] == m_ctx.m_texts.CurrentLanguage()) return;
    m_ctx.m_texts.SelectLanguage(names[index]);
    m_ctx.m_option.m_strLanguage = ToU16String(names[index]);
    m_ctx.m_option.SaveOptions(m_ctx.m_folders.OptionsFile());
    ApplyTexts();
}

void CMainFrame::RebuildLanguageMenu() {
    // Each item's lambda holds its position, and SelectLanguage reads the names again, so
    // positions hold only while the list order stays the same between building and choosing.
    m_pLanguageMenu->clear();
    const QStringList names = m_ctx.m_texts.GetLanguageNames();
    for (int i = 0; i < names.size(); ++i) {
        QAction* item = m_pLanguageMenu->addAction(names[i]);
        item->setCheckable(true);
        item->setChecked(names[i] == m_ctx.m_texts.CurrentLanguage());
        connect(item, &QAction::triggered, this, [this, i] { SelectLanguage(i); });
    }
}

void CMainFrame::ApplyTexts() {
    const LanguageTable& texts = m_ctx.m_texts;
    m_pFileMenu->setTitle(texts.GetText(u"ID_FILE_MENU"_qs));
    m_pLanguageMenu->setTitle(texts.GetText(u"ID_LANGUAGE_MENU"_qs));
    m_pToolsMenu->setTitle(texts.GetText(u"ID_TOOLS_MENU"_qs));
    // A newer version marks the menu that holds Upgrade.
    m_pHelpMenu->setTitle(texts.GetText(u"ID_HELP_MENU"_qs) + (m_bUpgradeAvailable ? u"(!)"_qs : QString()));
    Action("upgrade")->setEnabled(m_bUpgradeAvailable);
    for (const CommandRow& row : kCommands) {
        QString text = texts.GetText(QString::fromUtf16(row.m_szKey));
        Action(row.m_szName)->setText(text);
        // Toolbar labels drop the mnemonic marker: "&Start" shows as "Start".
        Action(row.m_szName)->setIconText(QString(text).remove(u'&'));
    }
    m_pCreateButton->setText(texts.GetText(u"ID_TOOLBAR_CREATE_TASK"_qs));
    RebuildLanguageMenu();
    m_pCategoryTree->ApplyTexts(texts);
    QStringList headers;
    for (const char16_t* key : {u"ID_TASK_NAME", u"ID_TASK_SIZE", u"ID_TASK_PROGRESS", u"ID_TASK_SPEED",
                                u"ID_TASK_TIME_REMAINING"})
        headers.push_back(texts.GetText(QString::fromUtf16(key)));
    m_pTasksView->Model().SetHeaders(headers);
    // The header texts and the checking text live in the model, so the view shows them on its next
    // paint.
    m_pTasksView->Model().SetCheckingText(texts.GetText(kCheckingFilesKey));
    m_pPropertyView->ApplyTexts();
}

// Runs every kTimerIntervalMs (1000 ms) once Create starts the timer; the numbered steps run in
// this order on each tick.
void CMainFrame::OnTimer() {
    // 1. Declined links are forgotten after a while.
    m_pLinkOffers->ExpireDeclinedLinks();
    // 2. Views, command state, finished tasks.
    RefreshTaskList(TaskListModel::Scope::kEngineRows);
    m_pPropertyView->Refresh();
    UpdateCommandState();
    m_pCompletions->HandleCompletedTasks();
    // 3. Tray icon.
    bool active = m_ctx.m_tasks.CountActive() > 0;
    // The icon changes only when activity flips, not on every tick; the flag is kept even without
    // a tray.
    if (m_pTray != nullptr && active != m_bTrayActive) m_pTray->setIcon(active ? ActiveTrayIcon() : ApplicationIcon());
    m_bTrayActive = active;
    // 4. The clipboard.
    m_pLinkOffers->PollClipboard();
    // 5. and 7. DHT: fed from its bootstrap file while stopped; its
    //    routing table written back when it changed.
    m_dhtBootstrap.OnTimer(m_ctx.m_engine, m_ctx.m_option, m_ctx.m_tasks.FileWriter());
    // 6. Status bar.
    UpdateStatusBar();
    // 8. Tasks poll their engine tasks; no sleep while downloads run.
    m_ctx.m_tasks.TickAll();
    // Sleep is held off while any task runs and let go on the first tick with none.
    m_pInhibitor->SetHeld(m_ctx.m_tasks.CountRunning() > 0);
    // 9.
    m_ctx.m_tasks.PruneSeedCandidates();
    // The task list is saved on every tick.
    m_ctx.m_tasks.Save();
}

void CMainFrame::UpdateStatusBar() {
    QString text = NetworkStatusText(ReadNetworkStatus());
    // The label is set only when the text differs, so an unchanged status does not repaint.
    if (m_pStatusNetwork->text() != text) m_pStatusNetwork->setText(text);
}

QString CMainFrame::NetworkText() const { return m_pStatusNetwork->text(); }
QString CMainFrame::SelectionText() const { return m_pStatusSelection->text(); }
bool CMainFrame::IsInhibitingSleep() const { return m_pInhibitor->IsHeld(); }

void CMainFrame::OnHandOver(quint32 kind, const QString& text) {
    ShowAndRaise();
    // Kind 0 opens the torrent dialog and kind 1 goes through the link-offer path; any other kind
    // only brings the window up.
    if (kind == static_cast<quint32>(HandOverKind::kTorrentFile)) {
        ShowTorrentDialog(text);
    } else if (kind == static_cast<quint32>(HandOverKind::kUrl)) {
        UrlTaskCreateParameter request;
        request.m_strUrl = ToU16String(text);
        m_pLinkOffers->OnLinkOffer(request);
    }
}

void CMainFrame::ShowAndRaise() {
    // A minimized window needs showNormal; show alone would leave it minimized.
    if (isMinimized()) showNormal();
    else show();
    raise();
    activateWindow();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // The close box hides to the tray when there is one; without a tray the
    // window is the only way back, so closing it exits.
    if (m_pTray != nullptr && m_pTray->isVisible()) {
        hide();
        event->ignore();
        return;
    }
    event->accept();
    emit exitRequested();
}

void CMainFrame::Shutdown() {
    // The order matters. The controllers close and the timer stops first, so no tick or dialog
    // runs during teardown. The property view lets go of its task, then tasks are stopped before
    // the DHT state and the list are saved, so the saved state shows them stopped. The model is
    // emptied after the task list shuts down, so the view keeps no task pointers.
    if (m_bShutDown || !m_bCreated) return;
    m_bShutDown = true;
    m_pLinkOffers->Close();
    m_pCompletions->Close();
    m_timer.stop();
    // A configuration still on its way is dropped.
    m_pConfigLoader.reset();
    m_pPropertyView->ShowTask(nullptr);
    m_ctx.m_tasks.StopAll();
    m_dhtBootstrap.SaveAtExit(m_ctx.m_engine, m_ctx.m_tasks.FileWriter());
    m_ctx.m_tasks.Save();
    m_ctx.m_tasks.Shutdown();
    m_pTasksView->Model().Refresh({});
    m_pInhibitor->SetHeld(false);
    if (m_pTray != nullptr) m_pTray->hide();
}

}  // namespace pellago
