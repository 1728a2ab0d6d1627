// pellago-cli MAGNET: a magnet task through the flat interface; the
// .torrent it writes is then run like one given on the command line.
#include "magnet_run.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "cli_support.h"
#include "progress.h"
#include "quarvel.h"
#include "torrent_run.h"

namespace pellago::cli {

namespace {

// Fetches the metadata into `directory`; the .torrent's path, or empty
// with `exitCode` set.
std::string FetchMetadata(const Options& options, const std::string& link, const std::string& directory,
                          const std::atomic<int>& signal, int& exitCode) {
    if (EngineInitialize() != 0) {
        fprintf(stderr, "ERR: %d %s\n", QUARVEL_ERROR_INIT_NETWORK_FAILED,
                ErrorText(QUARVEL_ERROR_INIT_NETWORK_FAILED).c_str());
        exitCode = 1;
        return {};
    }
    if (options.m_nLimitRate > 0) SettingsSetMaxDownloadRate(static_cast<int32_t>(options.m_nLimitRate));
    if (options.m_nTimeout > 0) SettingsSetTimeout(options.m_nTimeout);
    if (!StartListener(options)) {
        EngineShutdown();
        exitCode = 1;
        return {};
    }
    std::u16string wideLink = W(link);
    QuarvelDataSource source = DataSourceCreate(wideLink.data(), static_cast<int32_t>(wideLink.size()));
    QuarvelTask task = TaskCreate(source);
    DataSourceDelete(source);
    std::u16string wideDirectory = W(directory);
    TaskSetSaveDirectory(task, wideDirectory.data(), static_cast<int32_t>(wideDirectory.size()));
    TaskStart(task);

    Progress progress(options.m_bQuiet);
    auto lastUpdate = std::chrono::steady_clock::now();
    std::string path;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int32_t state = TaskGetState(task);
        if (signal != 0) {
            TaskStop(task);
            TaskWaitIdle(&task, 1, 60000);
            progress.Finish();
            exitCode = 128 + signal;
            break;
        }
        if (state == QUARVEL_TASK_ERROR) {
            progress.Finish();
            int32_t code = TaskGetErrorCode(task);
            fprintf(stderr, "ERR: %d %s\n", code, ErrorText(code).c_str());
            exitCode = 1;
            break;
        }
        if (state == QUARVEL_TASK_COMPLETED) {
            progress.Update(task, true, "metadata");
            progress.Finish();
            path = (std::filesystem::path(directory) / FileName(task)).string();
            if (!options.m_bQuiet) fprintf(stderr, "Metadata saved as %s\n", Printable(path).c_str());
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now - lastUpdate >= std::chrono::seconds(1)) {
            lastUpdate = now;
            progress.Update(task, false, "metadata");
        }
    }
    TaskDelete(task);
    EngineShutdown();
    return path;
}

}  // namespace

int RunMagnet(const Options& options, const std::atomic<int>& signal) {
    bool showOnly = !options.m_strShowFiles.empty();
    const std::string& link = showOnly ? options.m_strShowFiles : options.m_urls.front();
    std::string directory;
    if (!PrepareSaveFolder(options.m_strDirectory, directory)) return 2;
    int exitCode = 0;
    std::string torrent = FetchMetadata(options, link, directory, signal, exitCode);
    if (torrent.empty()) return exitCode;
    if (showOnly) return ShowFiles(torrent);
    // The torrent from here on, exactly as if it had been given.
    Options next = options;
    next.m_urls = {torrent};
    return RunTorrent(next, signal);
}

}  // namespace pellago::cli
