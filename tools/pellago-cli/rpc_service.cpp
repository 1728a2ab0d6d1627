/*
 * Runs the program as a headless JSON-RPC server instead of a one-shot download. RunRpcService
 * parses only its own flags, derives the state and download folders, and builds the task manager,
 * the host, the methods and the server. The port must be listening before the stop handler is
 * installed and the task list is loaded. The loop then polls the server for up to a second. Every
 * 500 ms, or as soon as a method reports a task change, it ticks all tasks, saves them and
 * broadcasts the pending notifications. A stop signal ends the loop, after which the tasks are
 * stopped, saved and shut down.
 */
#include "rpc_service.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "model/app_folders.h"
#include "model/engine_interface.h"
#include "model/tasks_manager.h"
#include "rpc/rpc_methods.h"
#include "rpc/rpc_server.h"

namespace pellago::cli {
namespace {

// Written by the signal handler and tested once per loop pass, so a stop is noticed within about a
// second, the longest poll.
std::atomic<bool> g_stop{false};

void OnStopSignal(int) { g_stop = true; }

constexpr const char* kRpcUsage =
    "usage: pellago-cli --enable-rpc [--rpc-listen-port=PORT] [--rpc-secret=SECRET]\n"
    "                   [--rpc-listen-all] [--dir=FOLDER] [--max-concurrent-downloads=N]\n"
    "Runs without a screen, driven over JSON-RPC on PORT (6800), on 127.0.0.1\n"
    "unless --rpc-listen-all (which needs a secret). The task list lives in\n"
    "$XDG_STATE_HOME/pellago-cli and is resumed at the next start.\n";

// The command line's settings live in the engine only.
class HeadlessHost final : public rpc::RpcHost {
public:
    HeadlessHost(EngineInterface& engine, std::filesystem::path home, std::filesystem::path folder,
                 std::filesystem::path torrents)
        : m_engine(engine), m_home(std::move(home)), m_folder(std::move(folder)), m_torrents(std::move(torrents)) {}

    // The limits are kept as given for the getters, but the engine gets them clamped to INT32_MAX:
    // 5000000000 stays as it is here and becomes 2147483647 in the engine.
    void SetGlobalLimits(int64_t download, int64_t upload) override {
        m_nDownload = download;
        m_nUpload = upload;
        auto clamp = [](int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX)); };
        m_engine.SettingsSetMaxDownloadRate(clamp(download));
        m_engine.SettingsSetMaxUploadRate(clamp(upload));
    }
    int64_t GlobalDownloadLimit() const override { return m_nDownload; }
    int64_t GlobalUploadLimit() const override { return m_nUpload; }
    std::filesystem::path HomeFolder() const override { return m_home; }
    std::filesystem::path DefaultSaveFolder() const override { return m_folder; }
    void SetDefaultSaveFolder(const std::filesystem::path& folder) override { m_folder = folder; }
    std::filesystem::path TorrentFolder() const override { return m_torrents; }
    EngineInterface& Engine() override { return m_engine; }
    // This only sets a flag. TakeChanged clears it, and the service loop then ticks and saves
    // early.
    void TasksChanged() override { m_bChanged = true; }
    bool TakeChanged() { return std::exchange(m_bChanged, false); }

private:
    EngineInterface& m_engine;
    std::filesystem::path m_home;
    std::filesystem::path m_folder;
    std::filesystem::path m_torrents;
    int64_t m_nDownload = 0;
    int64_t m_nUpload = 0;
    bool m_bChanged = false;
};

// Matches NAME=VALUE exactly: "--dir" alone and "--directory=x" are refused, while "--dir=" gives
// an empty value.
bool Value(std::string_view arg, std::string_view name, std::string& value) {
    if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
    value = arg.substr(name.size() + 1);
    return true;
}

}  // namespace

// The program switches to the service when any argument equals --enable-rpc, wherever it stands.
bool WantsRpcService(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--enable-rpc") == 0) return true;
    return false;
}

int RunRpcService(int argc, char** argv) {
    rpc::RpcServerOptions options;
    std::string secret, folder, value;
    int maxDownloads = QueueLimits::kDefaultDownloads;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--enable-rpc") continue;
        if (arg == "--rpc-listen-all") {
            options.m_bAllowRemote = true;
        } else if (Value(arg, "--rpc-listen-port", value)) {
            char* end = nullptr;
            long port = std::strtol(value.c_str(), &end, 10);
            // An empty value leaves strtol's end at the terminator and gives port 0.
            if (*end != '\0' || port < 0 || port > 65535) {
                fprintf(stderr, "pellago-cli: bad port %s\n", value.c_str());
                return 2;
            }
            options.m_nPort = static_cast<uint16_t>(port);
        } else if (Value(arg, "--rpc-secret", value)) {
            secret = value;
        } else if (Value(arg, "--dir", value)) {
            folder = value;
        } else if (Value(arg, "--max-concurrent-downloads", value)) {
            // atoi turns non-numeric text into 0.
            maxDownloads = std::atoi(value.c_str());
        } else {
            fprintf(stderr, "pellago-cli: %s is not an option of --enable-rpc\n\n%s", argv[i], kRpcUsage);
            return 2;
        }
    }

    std::filesystem::path home = HomeFolder();
    std::filesystem::path state = XdgFolderFromEnvironment("XDG_STATE_HOME", home / ".local" / "state") / "pellago-cli";
    std::filesystem::path configHome = XdgFolderFromEnvironment("XDG_CONFIG_HOME", home / ".config");
    // --dir takes precedence; without it, the download folder is looked up from the config home
    // and HOME.
    std::filesystem::path downloads = folder.empty() ? DownloadFolderFromEnvironment(configHome, home) : std::filesystem::path(folder);
    AppFolders folders(std::filesystem::path("/proc/self/exe"), state, downloads);
    folders.CreateFolders();

    EngineInterface& engine = DefaultEngine();
    TasksManager tasks(folders, engine);
    HeadlessHost host(engine, home, downloads, folders.TorrentFolder());
    rpc::RpcMethods methods(tasks, host, secret);
    rpc::RpcServer server(methods, options);
    std::string error;
    // Listening comes before the signal handlers and the task load, so a busy port makes the
    // program exit with 1 before any task is loaded.
    if (!server.Listen(error)) {
        fprintf(stderr, "pellago-cli: cannot listen for JSON-RPC on port %u: %s\n", options.m_nPort, error.c_str());
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Tasks are loaded only once the server listens, and the queue limits are applied after
    // Initialize.
    tasks.Initialize();
    tasks.SetQueueLimits({maxDownloads, QueueLimits::kDefaultSeeds});
    // Said once the port is open, so scripts and tests can wait for it.
    fprintf(stderr, "pellago-cli: JSON-RPC on %s:%u, tasks in %s\n", options.m_bAllowRemote ? "0.0.0.0" : "127.0.0.1",
            server.Port(), folders.TaskFile().c_str());

    auto nextTick = std::chrono::steady_clock::now();
    while (!g_stop) {
        auto now = std::chrono::steady_clock::now();
        // Example: with nextTick 300 ms ahead, the poll waits 300 ms. When the tick is overdue,
        // the negative wait is clamped to 0, and the 1000 ms cap bounds how late g_stop is seen.
        int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count());
        server.Poll(std::max(0, std::min(wait, 1000)));
        // A change reported during the poll ticks at once instead of waiting for the 500 ms mark;
        // the next tick is timed from the end of this one.
        if (std::chrono::steady_clock::now() >= nextTick || host.TakeChanged()) {
            tasks.TickAll();
            // Written every tick when it changed: a kill between two ticks
            // loses at most a second of the resume record.
            tasks.Save();
            server.Broadcast(methods.TakeNotifications());
            nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        }
    }
    fprintf(stderr, "pellago-cli: stopping\n");
    // Saving after StopAll keeps the state the tasks stopped in for the next start.
    tasks.StopAll();
    tasks.Save();
    tasks.Shutdown();
    return 0;
}

}  // namespace pellago::cli
