// pellago-cli FILE.torrent: a torrent task through the flat interface, its
// progress kept in NAME.cfg like a URL download's.
#include "torrent_run.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <optional>
#include <vector>

#include "cli_support.h"
#include "dht_session.h"
#include "player_process.h"
#include "progress.h"
#include "run_loop.h"
#include "quarvel.h"

namespace pellago::cli {

namespace {

// The side file binds the engine's record (a bitfield, which says nothing
// of which torrent it belongs to) to the info hash: a record of another
// torrent, or one planted in the folder, would otherwise pass pieces as
// complete that were never checked.
const std::string kSideMagic = "pellago-torrent-resume 1 ";

std::string SideRecord(const std::string& infoHash, const std::string& record) {
    return kSideMagic + infoHash + "\n" + record;
}

// The engine's record inside a side file of this torrent; false otherwise.
bool EngineRecord(const std::string& side, const std::string& infoHash, std::string& record) {
    std::string head = kSideMagic + infoHash + "\n";
    if (side.compare(0, head.size(), head) != 0) return false;
    record = side.substr(head.size());
    return !record.empty();
}

struct PeerFigures {
    int32_t m_nPeers = 0;
    int64_t m_nUploadRate = 0;
};

// From the peers report: the connections and the upload rate over them.
PeerFigures ReadPeerFigures(QuarvelTask task) {
    std::string json = ReadValue<char>(65536, [&](char* b, int32_t c) { return TaskGetPeersJson(task, b, c); });
    PeerFigures figures;
    for (size_t at = json.find("\"id\":"); at != std::string::npos; at = json.find("\"id\":", at + 1))
        ++figures.m_nPeers;
    for (size_t at = json.find("\"uspeed\":"); at != std::string::npos; at = json.find("\"uspeed\":", at + 1))
        figures.m_nUploadRate += std::strtoll(json.c_str() + at + 9, nullptr, 10);
    return figures;
}

std::string SafeName(const std::string& name, const std::string& infoHash) {
    // A name that cannot be one file name in the folder is not used for the side file.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return infoHash;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return infoHash;
    return name;
}

// A file that cannot be shown or run: named in words first, then the
// engine's code as every failure prints it.
void ReportLoadError(const std::string& path, int32_t code) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        fprintf(stderr, "pellago-cli: %s: %s\n", Printable(path).c_str(), strerror(errno));
    else if (code == QUARVEL_ERROR_BT_INVALID_TORRENT_FILE)
        fprintf(stderr, "pellago-cli: %s is not a usable .torrent file\n", Printable(path).c_str());
    else
        fprintf(stderr, "pellago-cli: cannot read %s\n", Printable(path).c_str());
    PrintEngineError(code);
}

// The listen port, read once the listener started: the progress line must
// not wait for the engine thread, which may be busy loading a large torrent.
int32_t g_nListenPort = 0;

// "port 6881  upnp 6881" for the progress line: the listen port, and the
// port the router forwards to it when it is asked to.
std::string ListenText(const Options& options) {
    std::string text = "port " + std::to_string(g_nListenPort);
    if (!UpnpWanted(options)) return text;
    switch (PortMapperGetState()) {
        case QUARVEL_UPNP_MAPPED: return text + "  upnp " + std::to_string(PeerListenerGetMappedPort());
        case QUARVEL_UPNP_NO_ROUTER: return text + "  upnp: no router";
        case QUARVEL_UPNP_REFUSED: return text + "  upnp: refused";
        default: return text + "  upnp ...";
    }
}

// A torrent download: the record goes to the side file every second and
// whenever the task stops; once complete it seeds for the seed time, and a
// stream is served until its player is done.
class TorrentRun final : public RunMode {
public:
    TorrentRun(const Options& options, const std::u16string& torrentPath, std::string directory, std::string name,
               std::string infoHash, std::string sidePath, const DhtSession& dht)
        : m_options(options),
          m_dht(dht),
          m_strDirectory(std::move(directory)),
          m_strName(std::move(name)),
          m_strInfoHash(std::move(infoHash)),
          m_strSidePath(std::move(sidePath)),
          m_bStreaming(options.m_nStreamFile > 0),
          m_progress(options.m_bQuiet),
          m_task(TaskCreateFromTorrent(torrentPath.data(), static_cast<int32_t>(torrentPath.size()))) {}
    ~TorrentRun() override { TaskDelete(m_task); }
    TorrentRun(const TorrentRun&) = delete;
    TorrentRun& operator=(const TorrentRun&) = delete;

    // Starts the task, and the stream and its player when asked for; false
    // (having said why) when the stream cannot be served or played.
    bool Start(const std::vector<int32_t>& selection) {
        std::u16string wideDirectory = W(m_strDirectory);
        TaskSetSaveDirectory(m_task, wideDirectory.data(), static_cast<int32_t>(wideDirectory.size()));
        TaskClearFileSelection(m_task);
        for (int32_t file : selection) TaskSelectFile(m_task, file, 1);
        ResumeFromSideFile();
        if (m_bStreaming) TaskSetBtOption(m_task, 1);
        TaskStart(m_task);
        if (!m_bStreaming) return true;
        std::string url;
        if (StreamServerStart(static_cast<uint16_t>(m_options.m_nStreamPort)) != 0)
            url = Narrow(ReadValue<char16_t>(256, [&](char16_t* b, int32_t c) {
                return TaskStreamGetUrl(m_task, m_options.m_nStreamFile - 1, b, c);
            }));
        if (url.empty()) {
            fprintf(stderr, "pellago-cli: cannot serve the stream on 127.0.0.1 from port %d on\n",
                    m_options.m_nStreamPort);
            return false;
        }
        printf("%s\n", url.c_str());
        fflush(stdout);
        if (m_options.m_strPlayer.empty()) return true;
        m_bPlayerRunning = m_player.Start(m_options.m_strPlayer, url);
        if (!m_bPlayerRunning) StopAndWait(m_task);  // Start said why
        return m_bPlayerRunning;
    }

    QuarvelTask Task() const override { return m_task; }
    int WakeDescriptor() const override { return m_bPlayerRunning ? m_player.EndDescriptor() : -1; }

    std::optional<int> Turn(int32_t state, bool second) override {
        if (m_bPlayerRunning && m_player.Ended()) {
            m_bPlayerRunning = false;
            m_bPlayerDone = true;
            if (m_options.m_bStreamOnly) {
                StopAndWait(m_task);
                Save();
                m_progress.Finish();
                return 0;
            }
        }
        auto now = std::chrono::steady_clock::now();
        bool complete = state == QUARVEL_TASK_SEEDING || state == QUARVEL_TASK_COMPLETED;
        if (complete && !m_bCompleted) {
            m_bCompleted = true;
            m_completedAt = now;
            Save();
            m_progress.Update(m_task, true);
            m_progress.Finish();
            if (!m_options.m_bQuiet)
                fprintf(stderr, "Saved %s\n",
                        Printable((std::filesystem::path(m_strDirectory) / m_strName).string()).c_str());
        }
        // A stream is served until its player is done (without one, until a signal).
        bool served = !m_bStreaming || (m_bPlayerDone && !m_options.m_bStreamOnly);
        if (m_bCompleted && served && now - m_completedAt >= std::chrono::minutes(m_options.m_nSeedMinutes)) {
            StopAndWait(m_task);
            Save();
            m_progress.Finish();
            return 0;
        }
        if (second) {
            Save();
            PeerFigures figures = ReadPeerFigures(m_task);
            std::string extra = "peers " + std::to_string(figures.m_nPeers) + "  up " +
                                Bytes(figures.m_nUploadRate) + "/s";
            if (m_dht.Running()) extra += "  " + m_dht.ProgressText();
            extra += "  " + ListenText(m_options);
            ReportMappedPort();
            if (m_bCompleted) extra += "  seeding";
            // The files already in the folder are hashed before anything is fetched.
            int32_t checked = TaskGetCheckProgress(m_task);
            if (checked >= 0) extra = "checking files " + std::to_string(checked / 10) + "%";
            m_progress.Update(m_task, false, extra);
        }
        return std::nullopt;
    }

    bool Failed(int32_t) override {
        m_progress.Finish();
        Save();
        return false;
    }

    void Stopped() override {
        // Verified pieces are synced and recorded before the task stops.
        Save();
        m_progress.Finish();
        if (!m_options.m_bQuiet) fprintf(stderr, "Stopped; run the same command again to resume.\n");
    }

private:
    void ResumeFromSideFile() {
        std::string saved;
        SideFile side = ReadSideFile(m_strSidePath, saved);
        if (side == SideFile::kMissing) return;
        std::string record;
        if (side == SideFile::kRead && EngineRecord(saved, m_strInfoHash, record) &&
            TaskSetResumeData(m_task, record.data(), static_cast<int32_t>(record.size())) == 0) {
            if (!m_options.m_bQuiet) fprintf(stderr, "Resuming from %s\n", m_strSidePath.c_str());
            return;
        }
        std::string aside = m_strSidePath + ".bad";
        bool moved = rename(m_strSidePath.c_str(), aside.c_str()) == 0;
        fprintf(stderr, "pellago-cli: warning: %s is damaged or belongs to another download; %s%s, starting afresh.\n",
                m_strSidePath.c_str(), moved ? "set aside as " : "ignored", moved ? aside.c_str() : "");
    }

    // Once per port the router forwards, unless quiet.
    void ReportMappedPort() {
        int32_t mapped = PeerListenerGetMappedPort();
        if (mapped == m_nReportedMappedPort) return;
        m_nReportedMappedPort = mapped;
        if (mapped != 0 && !m_options.m_bQuiet) {
            m_progress.Finish();
            fprintf(stderr, "The router forwards port %d (TCP and UDP) to listen port %d\n", mapped,
                    g_nListenPort);
        }
    }

    void Save() {
        std::string record = ResumeData(m_task);
        if (!record.empty()) SaveSideFile(m_strSidePath, SideRecord(m_strInfoHash, record));
    }

    const Options& m_options;
    const DhtSession& m_dht;
    std::string m_strDirectory;
    std::string m_strName;
    std::string m_strInfoHash;
    std::string m_strSidePath;
    bool m_bStreaming;
    Progress m_progress;
    QuarvelTask m_task;
    PlayerProcess m_player;
    bool m_bPlayerRunning = false;
    bool m_bPlayerDone = false;
    bool m_bCompleted = false;
    std::chrono::steady_clock::time_point m_completedAt{};
    int32_t m_nReportedMappedPort = 0;
};

}  // namespace

static bool StartListenerOnce(const Options& options);

bool StartListener(const Options& options) {
    if (!StartListenerOnce(options)) return false;
    g_nListenPort = PeerListenerGetPort();
    return true;
}

static bool StartListenerOnce(const Options& options) {
    PeerListenerSetTransport(options.m_nBtTransport);
    // On first: the router is then asked for the port the listener gets.
    if (UpnpWanted(options)) PortMapperSetEnabled(1);
    if (options.m_nListenPort > 0) {
        if (PeerListenerStart(static_cast<uint16_t>(options.m_nListenPort))) return true;
        fprintf(stderr, "pellago-cli: cannot listen on port %d\n", options.m_nListenPort);
        return false;
    }
    for (int port = 6881; port <= 6999; ++port)
        if (PeerListenerStart(static_cast<uint16_t>(port))) return true;
    return PeerListenerStart(0) != 0;
}

// The numbers are the ones a file selection takes.
int ShowFiles(const std::string& path) {
    std::u16string wide = W(path);
    QuarvelTorrentInfo info = TorrentInfoLoad(wide.data(), static_cast<int32_t>(wide.size()));
    if (info == nullptr) {
        ReportLoadError(path, TorrentInfoGetLastError());
        return 1;
    }
    auto wideText = [](auto fn) { return Printable(Narrow(ReadValue<char16_t>(1024, fn))); };
    auto byteText = [](auto fn) { return Printable(ReadValue<char>(1024, fn)); };
    printf("Name: %s\n", wideText([&](char16_t* b, int32_t c) { return TorrentInfoGetName(info, b, c); }).c_str());
    printf("Info hash: %s\n", byteText([&](char* b, int32_t c) { return TorrentInfoGetInfoHash(info, b, c); }).c_str());
    printf("Total size: %lld\n", static_cast<long long>(TorrentInfoGetTotalSize(info)));
    printf("Piece size: %lld\n", static_cast<long long>(TorrentInfoGetPieceSize(info)));
    printf("Private: %s\n", TorrentInfoIsPrivate(info) ? "yes (peers from its trackers only)" : "no");
    int32_t trackers = TorrentInfoGetTrackerCount(info);
    printf("Trackers: %d\n", trackers);
    for (int32_t i = 0; i < trackers; ++i)
        printf("  %s\n", byteText([&](char* b, int32_t c) { return TorrentInfoGetTracker(info, i, b, c); }).c_str());
    int32_t seeds = TorrentInfoGetWebSeedCount(info);
    printf("Web seeds: %d\n", seeds);
    for (int32_t i = 0; i < seeds; ++i)
        printf("  %s\n", byteText([&](char* b, int32_t c) { return TorrentInfoGetWebSeed(info, i, b, c); }).c_str());
    int32_t files = TorrentInfoGetFileCount(info);
    printf("Files: %d\n", files);
    for (int32_t i = 0; i < files; ++i)
        printf("%6d %14lld  %s\n", i + 1, static_cast<long long>(TorrentInfoGetFileSize(info, i)),
               wideText([&](char16_t* b, int32_t c) { return TorrentInfoGetFilePath(info, i, b, c); }).c_str());
    TorrentInfoDelete(info);
    return 0;
}

int RunTorrent(const Options& options, const std::atomic<int>& signal) {
    const std::string& torrentPath = options.m_urls.front();
    std::u16string wideTorrent = W(torrentPath);
    QuarvelTorrentInfo info = TorrentInfoLoad(wideTorrent.data(), static_cast<int32_t>(wideTorrent.size()));
    if (info == nullptr) {
        ReportLoadError(torrentPath, TorrentInfoGetLastError());
        return 1;
    }
    std::string infoHash = ReadValue<char>(64, [&](char* b, int32_t c) { return TorrentInfoGetInfoHash(info, b, c); });
    std::string name =
        Narrow(ReadValue<char16_t>(1024, [&](char16_t* b, int32_t c) { return TorrentInfoGetName(info, b, c); }));
    int32_t fileCount = TorrentInfoGetFileCount(info);
    bool privateTorrent = TorrentInfoIsPrivate(info) != 0;
    TorrentInfoDelete(info);
    std::vector<int32_t> selection;
    if (!options.m_strSelectFiles.empty() && !ParseFileSelection(options.m_strSelectFiles, fileCount, selection)) {
        fprintf(stderr, "pellago-cli: --select-file takes numbers from 1 to %d (see --show-files)\n", fileCount);
        return 2;
    }
    if (options.m_nStreamFile > fileCount) {
        fprintf(stderr, "pellago-cli: --stream takes a number from 1 to %d (see --show-files)\n", fileCount);
        return 2;
    }

    std::string directory;
    if (!PrepareSaveFolder(options.m_strDirectory, directory)) return 2;
    std::string sidePath =
        (std::filesystem::path(directory) / (SafeName(name, infoHash) + QUARVEL_SIDE_SUFFIX)).string();

    EngineSession engine;
    if (!engine.Ready()) return 1;
    if (options.m_nLimitRate > 0) SettingsSetMaxDownloadRate(static_cast<int32_t>(options.m_nLimitRate));
    if (options.m_nMaxUploadRate > 0) SettingsSetMaxUploadRate(static_cast<int32_t>(options.m_nMaxUploadRate));
    if (options.m_nTimeout > 0) SettingsSetTimeout(options.m_nTimeout);
    ApplyProxy(options);
    if (!StartListener(options)) return 1;
    DhtSession dht(options, privateTorrent);

    TorrentRun run(options, wideTorrent, std::move(directory), std::move(name), std::move(infoHash),
                   std::move(sidePath), dht);
    if (!run.Start(selection)) return 1;
    return RunTask(run, signal);
}

}  // namespace pellago::cli
