// pellago-cli: the command-line face of the engine, built on its flat
// interface only.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "cli_options.h"
#include "text/text.h"
#include "cli_support.h"
#include "progress.h"
#include "run_loop.h"
#include "magnet_run.h"
#include "torrent_run.h"
#ifdef PELLAGO_HAS_RPC
#include "rpc_service.h"
#endif
#include "quarvel.h"

using namespace pellago::cli;

namespace {

std::atomic<int> g_signal{0};

void OnSignal(int signal) {
    g_signal = signal;
    WakeRunLoop();
}

QuarvelDataSource MakeSource(const std::string& url, const Options& options) {
    std::u16string wide = W(url);
    QuarvelDataSource source = DataSourceCreate(wide.data(), static_cast<int32_t>(wide.size()));
    auto set = [&](void (*fn)(QuarvelDataSource, const char16_t*, int32_t), const std::string& value) {
        if (value.empty()) return;
        std::u16string text = W(value);
        fn(source, text.data(), static_cast<int32_t>(text.size()));
    };
    set(DataSourceSetReferer, options.m_strReferer);
    set(DataSourceSetCookie, options.m_strCookie);
    set(DataSourceSetUserName, options.m_strUser);
    set(DataSourceSetPassword, options.m_strPassword);
    if (options.m_bPost) {
        DataSourceSetMethod(source, 1);
        DataSourceSetPostData(source, options.m_strPostData.data(), static_cast<int32_t>(options.m_strPostData.size()));
    }
    for (const auto& [name, value] : options.m_headers)
        DataSourceSetHeader(source, name.data(), static_cast<int32_t>(name.size()), value.data(),
                            static_cast<int32_t>(value.size()));
    return source;
}

void ApplySettings(const Options& options) {
    if (options.m_nLimitRate > 0) SettingsSetMaxDownloadRate(static_cast<int32_t>(options.m_nLimitRate));
    if (options.m_nRetries > 0) SettingsSetRetryTimes(options.m_nRetries);
    if (options.m_nRetryWait > 0) SettingsSetRetryInterval(options.m_nRetryWait);
    if (options.m_nTimeout > 0) SettingsSetTimeout(options.m_nTimeout);
    if (!options.m_strUserAgent.empty()) {
        std::u16string agent = W(options.m_strUserAgent);
        SettingsSetUserAgent(agent.data(), static_cast<int32_t>(agent.size()));
    }
    ApplyProxy(options);
    if (!options.m_strCaFile.empty()) {
        std::u16string file = W(options.m_strCaFile);
        SettingsSetCaFile(file.data(), static_cast<int32_t>(file.size()));
    }
    if (options.m_bInsecure) SettingsSetVerifyPeer(0);
}

QuarvelTask MakeTask(const Options& options, const std::string& name, const std::string& directory) {
    QuarvelDataSource primary = MakeSource(options.m_urls.front(), options);
    QuarvelTask task = TaskCreate(primary);
    std::u16string wideName = W(name), wideDirectory = W(directory);
    TaskSetFileName(task, wideName.data(), static_cast<int32_t>(wideName.size()));
    TaskSetSaveDirectory(task, wideDirectory.data(), static_cast<int32_t>(wideDirectory.size()));
    for (size_t i = 1; i < options.m_urls.size(); ++i) {
        QuarvelDataSource mirror = MakeSource(options.m_urls[i], options);
        TaskAddDataSource(task, mirror);
        DataSourceDelete(mirror);
    }
    DataSourceDelete(primary);
    TaskSetMaxConnections(task, options.m_nConnections);
    return task;
}

// 0, or QUARVEL_ERROR_INVALID_CHECKSUM for a --checksum the engine refuses.
int32_t SetChecksum(QuarvelTask task, const Options& options) {
    if (options.m_strChecksum.empty()) return 0;
    return TaskSetChecksum(task, options.m_strChecksum.data(), static_cast<int32_t>(options.m_strChecksum.size()));
}

// Hands the side file's record to the task; true when the download resumes
// from it. A damaged one, or one of another download (another URL, a file
// outside the folder), is set aside as NAME.cfg.bad and the download starts
// afresh, instead of failing on it at every run.
bool ResumeFromSideFile(QuarvelTask task, const std::string& sidePath, const Options& options) {
    std::string saved;
    SideFile side = ReadSideFile(sidePath, saved);
    if (side == SideFile::kMissing) return false;
    if (side == SideFile::kRead && !saved.empty() &&
        TaskSetResumeData(task, saved.data(), static_cast<int32_t>(saved.size())) == 0) {
        if (!options.m_bQuiet) fprintf(stderr, "Resuming from %s\n", sidePath.c_str());
        return true;
    }
    std::string aside = sidePath + ".bad";
    bool moved = rename(sidePath.c_str(), aside.c_str()) == 0;
    fprintf(stderr, "pellago-cli: warning: %s is damaged or belongs to another download; %s%s, starting afresh.\n",
            sidePath.c_str(), moved ? "set aside as " : "ignored", moved ? aside.c_str() : "");
    return false;
}

// A URL download: the record goes to NAME.cfg every second and when the
// run ends unfinished; a finished download removes it.
class UrlRun final : public RunMode {
public:
    UrlRun(const Options& options, std::string name, std::string directory)
        : m_options(options),
          m_strName(std::move(name)),
          m_strDirectory(std::move(directory)),
          m_strSidePath((std::filesystem::path(m_strDirectory) / (m_strName + QUARVEL_SIDE_SUFFIX)).string()),
          m_progress(options.m_bQuiet) {}
    ~UrlRun() override { TaskDelete(m_task); }
    UrlRun(const UrlRun&) = delete;
    UrlRun& operator=(const UrlRun&) = delete;

    // False when the engine refuses the --checksum given: nothing runs.
    bool Start() {
        m_task = MakeTask(m_options, m_strName, m_strDirectory);
        if (SetChecksum(m_task, m_options) != 0) return false;
        m_bResumed = ResumeFromSideFile(m_task, m_strSidePath, m_options);
        TaskStart(m_task);
        return true;
    }

    QuarvelTask Task() const override { return m_task; }

    std::optional<int> Turn(int32_t state, bool second) override {
        if (state == QUARVEL_TASK_COMPLETED) {
            m_progress.Update(m_task, true);
            m_progress.Finish();
            std::remove(m_strSidePath.c_str());
            if (!m_options.m_bQuiet)
                fprintf(stderr, "Saved %s\n", (std::filesystem::path(m_strDirectory) / FileName(m_task)).c_str());
            return 0;
        }
        if (second) {
            std::string record = ResumeData(m_task);
            if (!record.empty()) SaveSideFile(m_strSidePath, record);
            m_progress.Update(m_task, false);
        }
        return std::nullopt;
    }

    bool Failed(int32_t code) override {
        m_progress.Finish();
        if (m_bResumed && code == QUARVEL_ERROR_FILE_SIZE_NOT_MATCH) {
            // The file changed on the server since the record was made: what
            // is on disk belongs to the old one. Once, from the beginning.
            fprintf(stderr, "pellago-cli: the file on the server is no longer the size recorded in %s; "
                            "starting afresh.\n", m_strSidePath.c_str());
            TaskDelete(m_task);
            m_task = MakeTask(m_options, m_strName, m_strDirectory);
            SetChecksum(m_task, m_options);
            m_bResumed = false;
            TaskStart(m_task);
            return true;
        }
        SaveSideFile(m_strSidePath, ResumeData(m_task));
        return false;
    }

    void Stopped() override {
        // The task has written out and synced what it received; only its
        // record from after that covers it.
        if (TaskGetState(m_task) != QUARVEL_TASK_COMPLETED) SaveSideFile(m_strSidePath, ResumeData(m_task));
        m_progress.Finish();
        if (!m_options.m_bQuiet) fprintf(stderr, "Stopped; run the same command again to resume.\n");
    }

private:
    const Options& m_options;
    std::string m_strName;
    std::string m_strDirectory;
    std::string m_strSidePath;
    Progress m_progress;
    QuarvelTask m_task = nullptr;
    bool m_bResumed = false;
};

int Run(const Options& options) {
    std::string directory;
    if (!PrepareSaveFolder(options.m_strDirectory, directory)) return 2;
    std::string name = options.m_strOutput.empty() ? NameFromUrl(options.m_urls.front()) : options.m_strOutput;
    EngineSession engine;
    if (!engine.Ready()) return 1;
    ApplySettings(options);
    UrlRun run(options, std::move(name), std::move(directory));
    if (!run.Start()) {
        // The engine knows the digest types; nothing was started.
        fprintf(stderr, "pellago-cli: --checksum takes TYPE=HEX with TYPE one of sha-1, sha-256, sha-512, md5 "
                        "and a digest of that length in hex digits\n\n%s", kUsage);
        return 2;
    }
    return RunTask(run, g_signal);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef PELLAGO_HAS_RPC
    if (WantsRpcService(argc, argv)) return RunRpcService(argc, argv);
#endif
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        fprintf(stderr, "pellago-cli: %s\n\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (options.m_bHelp) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (options.m_bVersion) {
        printf("pellago-cli %s\n", PELLAGO_VERSION);
        return 0;
    }
    bool magnet = IsMagnetArgument(options);
    if (!options.m_strShowFiles.empty() && !magnet) return ShowFiles(options.m_strShowFiles);
    bool torrent = IsTorrentArgument(options);
    if (!options.m_strChecksum.empty() && (magnet || torrent)) {
        fprintf(stderr, "pellago-cli: --checksum is for URL downloads (torrents check their pieces)\n\n%s", kUsage);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write must fail with EFBIG, not end the process.
    signal(SIGXFSZ, SIG_IGN);
    if (magnet) return RunMagnet(options, g_signal);
    return torrent ? RunTorrent(options, g_signal) : Run(options);
}
