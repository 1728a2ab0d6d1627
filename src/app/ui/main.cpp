// The program's entry point: becomes the running instance or hands the
// command line to the one that runs, handles the maintenance switches, runs
// the main window and shuts down in order.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include "browser/bridge_names.h"
#include "language_table.h"
#include "main_frame.h"
#include "media_player_dlg.h"
#include "model/app_folders.h"
#include "model/application_option.h"
#include "model/desktop_integration.h"
#include "model/task_streaming_manager.h"
#include "model/tasks_manager.h"
#include "model/text_convert.h"
#include "qt_text.h"
#include "report/statistic.h"
#include "shell/command_line.h"
#include "shell/instance_lock.h"
#include "shell/instance_message.h"
#include "shell/instance_server.h"
#include "shell/link_offer_service.h"
#include "shell/termination_signals.h"

namespace {

using namespace pellago;

// Exit code of a second instance, whatever became of its hand-over.
constexpr int kAnotherInstanceRuns = 183;
// How long a second instance waits for the first to listen.
constexpr int kHandOverWaitMs = 5000;

QStringList ArgumentsOf(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

// The file is named relative to where the user started us, before the
// working folder moves to the program's own: the running instance gets the
// absolute path.
std::optional<HandOver> AbsoluteHandOver(const QString& line) {
    std::optional<HandOver> handOver = HandOverOf(line);
    if (handOver && handOver->m_kind == HandOverKind::kTorrentFile)
        handOver->m_strText = QFileInfo(handOver->m_strText).absoluteFilePath();
    return handOver;
}

// The report thread runs from the task list's start to its end; the
// streaming server of the player starts with the engine.
class ProgramServices : public DesktopServices {
public:
    ProgramServices(EngineInterface& engine, Statistic& reports) : DesktopServices(engine), m_reports(reports) {}
    void StartReportThread() override { m_reports.Start(); }
    void StopReportThread() override { m_reports.Stop(); }

private:
    Statistic& m_reports;
};

int RunSwitch(StartSwitch which, const AppFolders& folders) {
    // The host manifests are written on every start, before the switches;
    // the D-Bus service needs no registration beyond a running program.
    if (which == StartSwitch::kRegister) return 0;
    ApplicationOption option(PathToUtf16(folders.DefaultSaveFolder()));
    option.LoadOptions(folders.OptionsFile());
    option.m_bAutoStart = which == StartSwitch::kEnableAutostart;
    option.SaveOptions(folders.OptionsFile());
    SetAutoStart(option.m_bAutoStart, folders);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Portable mode is decided here, once for the run.
    const AppFolders folders = AppFolders::FromEnvironment();
    const DesktopPaths desktop = DesktopPaths::FromEnvironment();
    const QString line = CommandLineText(ArgumentsOf(argc, argv));
    const StartSwitch which = SwitchOf(line);
    // "magnet:" links open this program, under its fixed name in its folder:
    // taken from another program only when the user asks with "/register".
    if (which == StartSwitch::kRegister)
        RegisterMagnetProtocol(desktop, folders.ExecutableFolder() / bridge::kProgram);
    else
        ClaimUnhandledMagnetLinks(desktop, folders.ExecutableFolder() / bridge::kProgram);
    const std::optional<HandOver> handOver = AbsoluteHandOver(line);
    if (::chdir(folders.ExecutableFolder().c_str()) != 0) {
        // Nothing depends on the working folder; the files are all absolute.
    }

    InstanceLock lock(InstanceLock::RuntimeFolder());
    if (!lock.TryAcquire()) {
        std::vector<InstanceMessage> messages{InstanceMessage{InstanceMessage::kShow, {}}};
        if (handOver) messages.push_back(InstanceMessage{static_cast<quint32>(handOver->m_kind), handOver->m_strText});
        SendToRunningInstance(lock.SocketPath(), messages, kHandOverWaitMs);
        return kAnotherInstanceRuns;
    }

    // Browsers find their host, and only our extension may start it.
    WriteHostManifests(desktop, folders.ExecutableFolder() / bridge::kHostProgram);
    if (which == StartSwitch::kRegister || which == StartSwitch::kEnableAutostart ||
        which == StartSwitch::kDisableAutostart)
        return RunSwitch(which, folders);

    folders.CreateFolders();
    ChooseMediaBackend();
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"Pellago"_qs);
    QApplication::setDesktopFileName(u"pellago"_qs);
    QApplication::setQuitOnLastWindowClosed(false);

    InstanceServer server;
    server.Listen(lock.SocketPath());

    ApplicationOption option(PathToUtf16(folders.DefaultSaveFolder()));
    LanguageTable texts;
    Statistic reports;
    ProgramServices services(DefaultEngine(), reports);
    TasksManager tasks(folders, DefaultEngine(), &services);
    CMainFrame frame(MainFrameContext{tasks, option, folders, texts, DefaultEngine(), &reports, &services.Streams(), &desktop});

    // Hand-overs may open a dialog: they run from the event loop, never
    // inside the socket's own signal.
    QObject::connect(&server, &InstanceServer::showRequested, &frame, &CMainFrame::ShowAndRaise, Qt::QueuedConnection);
    QObject::connect(&server, &InstanceServer::handedOver, &frame, &CMainFrame::OnHandOver, Qt::QueuedConnection);
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &app, [] { QApplication::quit(); });
    QObject::connect(&frame, &CMainFrame::exitRequested, &app, [] { QApplication::quit(); }, Qt::QueuedConnection);

    frame.Create(which == StartSwitch::kAutorun);
    if (handOver) {
        QTimer::singleShot(0, &frame, [&frame, handOver] {
            frame.OnHandOver(static_cast<quint32>(handOver->m_kind), handOver->m_strText);
        });
    }
    // Browsers (through the native-messaging host) reach the window here.
    LinkOfferService browserService([&frame](const UrlTaskCreateParameter& request) {
        return frame.OnBrowserRequest(request);
    });
    browserService.Register();
    int result = app.exec();
    frame.Shutdown();
    return result;
}
