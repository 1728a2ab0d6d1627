// pellago-cli MAGNET: a magnet task through the flat interface; the
// .torrent it writes is then run like one given on the command line.
#include "magnet_run.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cli_support.h"
#include "dht_session.h"
#include "progress.h"
#include "run_loop.h"
#include "quarvel.h"
#include "torrent_run.h"

namespace pellago::cli {

namespace {

// Fetches the metadata; the .torrent's path once the task completed.
class MetadataRun final : public RunMode {
public:
    MetadataRun(const Options& options, const std::string& link, std::string directory, const DhtSession& dht)
        : m_options(options), m_dht(dht), m_strDirectory(std::move(directory)), m_progress(options.m_bQuiet) {
        std::u16string wideLink = W(link);
        QuarvelDataSource source = DataSourceCreate(wideLink.data(), static_cast<int32_t>(wideLink.size()));
        m_task = TaskCreate(source);
        DataSourceDelete(source);
        std::u16string wideDirectory = W(m_strDirectory);
        TaskSetSaveDirectory(m_task, wideDirectory.data(), static_cast<int32_t>(wideDirectory.size()));
        TaskStart(m_task);
    }
    ~MetadataRun() override { TaskDelete(m_task); }
    MetadataRun(const MetadataRun&) = delete;
    MetadataRun& operator=(const MetadataRun&) = delete;

    const std::string& TorrentPath() const { return m_strPath; }

    QuarvelTask Task() const override { return m_task; }

    std::optional<int> Turn(int32_t state, bool second) override {
        if (state == QUARVEL_TASK_COMPLETED) {
            m_progress.Update(m_task, true, "metadata");
            m_progress.Finish();
            m_strPath = (std::filesystem::path(m_strDirectory) / FileName(m_task)).string();
            if (!m_options.m_bQuiet) fprintf(stderr, "Metadata saved as %s\n", Printable(m_strPath).c_str());
            return 0;
        }
        if (second) m_progress.Update(m_task, false, m_dht.Running() ? "metadata  " + m_dht.ProgressText() : "metadata");
        return std::nullopt;
    }

    bool Failed(int32_t) override {
        m_progress.Finish();
        return false;
    }

    void Stopped() override { m_progress.Finish(); }

private:
    const Options& m_options;
    const DhtSession& m_dht;
    std::string m_strDirectory;
    Progress m_progress;
    QuarvelTask m_task = nullptr;
    std::string m_strPath;
};

// Fetches the metadata into `directory`; the .torrent's path, or empty
// with `exitCode` set.
std::string FetchMetadata(const Options& options, const std::string& link, const std::string& directory,
                          const std::atomic<int>& signal, int& exitCode) {
    EngineSession engine;
    exitCode = 1;
    if (!engine.Ready()) return {};
    if (options.m_nLimitRate > 0) SettingsSetMaxDownloadRate(static_cast<int32_t>(options.m_nLimitRate));
    if (options.m_nTimeout > 0) SettingsSetTimeout(options.m_nTimeout);
    ApplyProxy(options);
    if (!StartListener(options)) return {};
    // A magnet link cannot say whether its torrent is private.
    DhtSession dht(options, false);
    MetadataRun run(options, link, directory, dht);
    exitCode = RunTask(run, signal);
    return run.TorrentPath();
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
