#include "host_session.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QTimer>
#include <climits>
#include <filesystem>
#include <system_error>

#include "browser/bridge_names.h"

extern char** environ;

namespace pellago {

namespace {

// A first start of the program (engine, task list, window) on a slow machine.
constexpr int kStartWaitMs = 120000;

// The program in its own session, its standard streams on /dev/null: the
// host's are the browser's pipes, and the browser may end the host's
// process group when the answer is in.
bool StartProgram() {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return false;
    const std::string program = (self.parent_path() / bridge::kProgram).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char autorun[] = "/autorun";
    char* argv[] = {const_cast<char*>(program.c_str()), autorun, nullptr};
    pid_t pid = -1;
    bool started = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

// Waits on the bus's own announcement, not by asking again and again.
bool WaitForService(QDBusConnection& bus) {
    const QString name = QLatin1String(bridge::kServiceName);
    QDBusServiceWatcher watcher(name, bus, QDBusServiceWatcher::WatchForRegistration);
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
    QTimer::singleShot(kStartWaitMs, &loop, &QEventLoop::quit);
    // Registered between the first look and the watch: seen here.
    if (bus.interface()->isServiceRegistered(name)) return true;
    loop.exec();
    return bus.interface()->isServiceRegistered(name);
}

}  // namespace

std::string ForwardToProgram(const LinkRequest& request) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return ErrorJson("no D-Bus session bus");
    if (!bus.interface()->isServiceRegistered(QLatin1String(bridge::kServiceName))) {
        if (!StartProgram()) return ErrorJson("Pellago could not be started");
        if (!WaitForService(bus)) return ErrorJson("Pellago did not start");
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(bridge::kServiceName),
                                                       QLatin1String(bridge::kObjectPath),
                                                       QLatin1String(bridge::kInterface),
                                                       QLatin1String(bridge::kCreateUrlTask));
    call << QString::fromStdString(request.m_strUrl) << QString::fromStdString(request.m_strReferer)
         << QString::fromStdString(request.m_strCookie) << QString::fromStdString(request.m_strRequestData)
         << request.m_nMethod;
    // The answer comes when the user closes the dialog, however long that takes.
    QDBusMessage reply = bus.call(call, QDBus::Block, INT_MAX);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return ErrorJson(reply.errorMessage().toStdString());
    return ResultJson(reply.arguments().front().toInt());
}

}  // namespace pellago
