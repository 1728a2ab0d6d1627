#pragma once
// The application's one top-level window: category tree, task list and
// property area, menus, toolbar, status bar and tray icon, and the
// one-second timer that drives the whole application.
#include <QMainWindow>
#include <QTimer>
#include <list>
#include <vector>

#include "model/dht_bootstrap.h"

class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QToolButton;

namespace pellago {

class AppFolders;
class CTask;
class CTaskPropertyTabView;
class CTasksCatagoryTree;
class CTasksView;
class EngineInterface;
class LanguageTable;
class SleepInhibitor;
class TasksManager;
struct ApplicationOption;
struct UrlTaskCreateParameter;

// What the window works on; all of it outlives the window.
struct MainFrameContext {
    TasksManager& m_tasks;
    ApplicationOption& m_option;
    const AppFolders& m_folders;
    LanguageTable& m_texts;
    EngineInterface& m_engine;
};

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kTimerIntervalMs = 1000;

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
    void RefreshTaskList();
    void UpdateCommandState();

    // A hand-over from another instance: 0 a .torrent path, 1 a URL.
    void OnHandOver(quint32 kind, const QString& text);
    // Brings the window up and to the front.
    void ShowAndRaise();
    // Opens the URL dialog for a link and creates the task on OK.
    bool OnLinkOffer(const UrlTaskCreateParameter& request);
    // Creates and starts a URL task as a confirmed dialog does.
    CTask* CreateUrlTask(const UrlTaskCreateParameter& parameter, const QString& saveFolder);

    // Commands.
    void StartSelected();
    void StopSelected();
    void DeleteSelected();
    void OpenSelectedFolder();
    void ShowSelectedProperties();
    void ActivateTask(CTask* task);  // double click
    void SelectLanguage(int index);  // position in the Language menu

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

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildActions();
    void BuildMenus();
    void BuildToolBar();
    void BuildTray();
    void ApplyTexts();
    void RebuildLanguageMenu();
    void ChooseStartLanguage();
    void OnSelectionChanged();
    void ShowContextMenu(const QPoint& globalPosition);
    void HandleCompletedTasks();
    void UpdateStatusBar();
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
    std::vector<std::pair<const char*, QAction*>> m_vecActions;
    bool m_bTrayActive = false;
    bool m_bCreated = false;
    bool m_bShutDown = false;
};

}  // namespace pellago
