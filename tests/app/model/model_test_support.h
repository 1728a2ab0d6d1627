/*
 * Supplies the model tests with four helpers: a temporary folder that removes itself, a scoped
 * redirect of HOME and the XDG variables, a FakeEngine that implements EngineInterface over
 * in-memory maps, and builders of length-prefixed archive text. FakeEngine hands out numbered
 * handles from one counter shared by data sources, tasks and torrent infos. Each task copies its
 * source when it is created and keeps every setting in a public Task record that tests can preset
 * and read back. Lifecycle, service and settings calls are appended to m_vecCalls as text, so a
 * test can check their order. Unknown or deleted handles get fixed fallback answers instead of
 * failing.
 */
#pragma once
// Helpers of the model tests: a scriptable engine, a temporary folder and
// builders of archive text from the stored-format rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/engine_interface.h"
#include "model/url_task.h"

namespace pellago::testing {

// A folder under the system's temporary folder, removed at the end.
class TempFolder {
public:
    // mkdtemp replaces the trailing XXXXXX in place inside `pattern`'s buffer, so the string then
    // holds the name of the folder it created. A failure is only recorded as a test failure;
    // construction still finishes.
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellago-model-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        m_path = pattern;
    }
    // Uses the error_code overload so that removal problems never throw out of a destructor.
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// For the test's lifetime the desktop's folders (HOME and the XDG ones,
// the system's included) are folders under `root`, and no desktop session
// is seen, so that xdg-mime works on plain files there and never on the
// user's own choices. The variables come back at the end.
class ScopedDesktopEnvironment {
public:
    // Each variable goes through Set, which saves its old value before changing it. The five
    // folder variables point at new folders under `root`; the session and display variables are
    // unset.
    explicit ScopedDesktopEnvironment(const std::filesystem::path& root) {
        const std::pair<const char*, const char*> folders[] = {
            {"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
            {"XDG_CONFIG_DIRS", "system-config"}, {"XDG_DATA_DIRS", "system-data"}};
        for (const auto& [name, folder] : folders) {
            std::filesystem::create_directories(root / folder);
            Set(name, (root / folder).c_str());
        }
        for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
                                 "XDG_MENU_PREFIX", "DISPLAY"})
            Set(name, nullptr);
    }
    // Restores the saved values in reverse order, so if a name were saved twice its first, outside
    // value would be written last. A variable that was absent before is unset again rather than
    // left empty.
    ~ScopedDesktopEnvironment() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    // Copying is deleted because two copies would each restore the same variables.
    ScopedDesktopEnvironment(const ScopedDesktopEnvironment&) = delete;
    ScopedDesktopEnvironment& operator=(const ScopedDesktopEnvironment&) = delete;

private:
    // A null `value` unsets the variable. std::getenv's result is copied into the saved list
    // before setenv or unsetenv can change the storage it points to.
    void Set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Answers as the engine would, in states the real engine cannot reach yet.
// Handles are numbers; a deleted or unknown handle answers like the flat
// interface does for an unregistered one.
class FakeEngine : public EngineInterface {
public:
    // One data source's settings. m_nMethod stays -1 until DataSourceSetMethod is called.
    struct Source {
        std::u16string m_strUrl, m_strUser, m_strPassword, m_strReferer, m_strCookie;
        std::string m_strPost;
        int32_t m_nMethod = -1;
    };
    // Everything the fake knows about one task. Tests may set any field directly to put a task in
    // a state the engine calls could not reach.
    struct Task {
        std::u16string m_strUrl;  // or the torrent path
        Source m_source;  // the data source as it was at creation
        bool m_bTorrent = false;
        int32_t m_nState = 0;
        int32_t m_nError = 0;
        int64_t m_nTotal = -1, m_nDownloaded = 0, m_nSpeed = 0;
        // Only TaskSetResumeData writes this, and only when m_nResumeAnswer is 0.
        std::string m_strResumeGiven;  // through TaskSetResumeData
        std::string m_strResume;  // what TaskGetResumeData answers
        std::u16string m_strFileName, m_strTempPath, m_strBtName, m_strDirectory;
        std::vector<int64_t> m_vecFileDone;
        std::set<int> m_setSelected;
        std::vector<std::u16string> m_vecTrackers;
        int32_t m_nBtOption = -1;
        int32_t m_nConnections = 0;
        bool m_bStopping = false;
        std::string m_strPeersJson = "[]";
        int32_t m_nCheckPermille = -1;  // what TaskGetCheckProgress answers
        std::string m_strChecksum;      // through TaskSetChecksum
        std::u16string m_strErrorText;  // what TaskGetErrorText answers
        int64_t m_nDownloadLimit = -1, m_nUploadLimit = -1;  // last set; -1: never
        int m_nResumeReads = 0, m_nBtNameReads = 0;  // calls of TaskGetResumeData, TaskGetBtName
    };

    // With this false, TaskCreate and TaskCreateFromTorrent both return nullptr.
    bool m_bStarted = true;
    // With this false, only TaskCreateFromTorrent fails; plain URL tasks are still created.
    bool m_bTorrentTasks = true;
    bool m_bDhtRunning = false;
    int32_t m_nListenPort = 0;
    // DhtSetPort only logs, so tests read this preset value back through DhtGetPort.
    int32_t m_nDhtPort = 65535;
    int32_t m_nResumeAnswer = 0;  // what TaskSetResumeData answers for a live task
    // Stops take a while, as in the real engine: a stopped task stays
    // downloading until TaskWaitIdle, which ends it with this record.
    bool m_bSlowStops = false;
    // Given to each stopping task when TaskWaitIdle ends its stop.
    std::string m_strResumeAfterStop;
    std::string m_strDhtState;
    std::map<QuarvelTask, Task> m_mapTasks;
    std::map<QuarvelDataSource, Source> m_mapSources;
    // Records only handles that existed when TaskDelete erased them.
    std::set<QuarvelTask> m_setDeleted;
    // Every created task handle in creation order. Deleted tasks stay in the list.
    std::vector<QuarvelTask> m_vecCreated;
    std::vector<std::string> m_vecCalls;  // settings, services and lifecycle, in order
    // .torrent files by path: the name and (path, size) of every file.
    struct Torrent {
        std::u16string m_strName;
        std::vector<std::pair<std::u16string, int64_t>> m_vecFiles;
    };
    std::map<std::u16string, Torrent> m_mapTorrents;
    std::map<QuarvelTorrentInfo, std::u16string> m_mapTorrentInfos;  // live handles and their paths

    // Resolves a torrent-info handle in two steps: first to the path it was loaded from, then to
    // the torrent registered under that path. It returns nullptr when either lookup misses.
    const Torrent* FindTorrent(QuarvelTorrentInfo info) const {
        auto handle = m_mapTorrentInfos.find(info);
        if (handle == m_mapTorrentInfos.end()) return nullptr;
        auto torrent = m_mapTorrents.find(handle->second);
        return torrent != m_mapTorrents.end() ? &torrent->second : nullptr;
    }

    Task* Find(QuarvelTask task) {
        auto it = m_mapTasks.find(task);
        return it == m_mapTasks.end() ? nullptr : &it->second;
    }
    // Precondition: at least one task was created and the newest one has not been deleted, because
    // map::at throws otherwise.
    Task& Last() { return m_mapTasks.at(m_vecCreated.back()); }

    int32_t EngineInitialize() override { return Log("EngineInitialize"), 0; }
    void EngineShutdown() override { Log("EngineShutdown"); }
    // Only the code's last decimal digit is kept, so code 12 answers u"TEXT2".
    std::u16string EngineGetErrorText(int32_t code) override { return u"TEXT" + std::u16string(1, u'0' + code % 10); }
    void EngineStopAllTasks() override { Log("EngineStopAllTasks"); }

    QuarvelDataSource DataSourceCreate(std::u16string_view url) override {
        auto handle = Handle<QuarvelDataSource>();
        m_mapSources[handle].m_strUrl = url;
        return handle;
    }
    void DataSourceDelete(QuarvelDataSource source) override { m_mapSources.erase(source); }
    // These setters use operator[], so setting a value on an unknown source creates a new entry
    // for it.
    void DataSourceSetUserName(QuarvelDataSource s, std::u16string_view t) override { m_mapSources[s].m_strUser = t; }
    void DataSourceSetPassword(QuarvelDataSource s, std::u16string_view t) override {
        m_mapSources[s].m_strPassword = t;
    }
    void DataSourceSetReferer(QuarvelDataSource s, std::u16string_view t) override { m_mapSources[s].m_strReferer = t; }
    void DataSourceSetCookie(QuarvelDataSource s, std::u16string_view t) override { m_mapSources[s].m_strCookie = t; }
    void DataSourceSetPostData(QuarvelDataSource s, std::string_view d) override { m_mapSources[s].m_strPost = d; }
    void DataSourceSetMethod(QuarvelDataSource s, int32_t m) override { m_mapSources[s].m_nMethod = m; }

    // The task copies the source as it is now. Setters called on the source afterwards do not
    // reach the task's m_source.
    QuarvelTask TaskCreate(QuarvelDataSource source) override {
        if (!m_bStarted || m_mapSources.count(source) == 0) return nullptr;
        QuarvelTask task = NewTask(m_mapSources[source].m_strUrl, false);
        m_mapTasks[task].m_source = m_mapSources[source];
        return task;
    }
    QuarvelTask TaskCreateFromTorrent(std::u16string_view path) override {
        if (!m_bStarted || !m_bTorrentTasks) return nullptr;
        return NewTask(std::u16string(path), true);
    }
    // The handle goes into m_setDeleted only if it was live, so a second delete of the same handle
    // is logged but not recorded again.
    void TaskDelete(QuarvelTask task) override {
        Log("TaskDelete");
        if (m_mapTasks.erase(task) != 0) m_setDeleted.insert(task);
    }
    void TaskStart(QuarvelTask task) override {
        // Only a task in state 0 moves, to state 2. A second start leaves the state unchanged.
        if (Task* t = Find(task); t != nullptr && t->m_nState == 0) t->m_nState = 2;
    }
    void TaskStop(QuarvelTask task) override {
        Log("TaskStop");
        Task* t = Find(task);
        // Unknown tasks and tasks already in states 3, 4 or 5 are left alone, but the call is
        // still logged.
        if (t == nullptr || t->m_nState == 3 || t->m_nState == 4 || t->m_nState == 5) return;
        if (m_bSlowStops)
            t->m_bStopping = true;  // still writing out: downloading until a wait lets it finish
        else
            t->m_nState = 5;
    }
    // Finishes every pending slow stop among `tasks` first, then returns how many known tasks are
    // in a state other than 0, 3, 4 or 5. Unknown handles are skipped and the timeout argument is
    // ignored. Example: three tasks in states 2, 5 and 2, where the first is stopping, give 1.
    int32_t TaskWaitIdle(const std::vector<QuarvelTask>& tasks, int32_t) override {
        Log("TaskWaitIdle(" + std::to_string(tasks.size()) + ")");
        int32_t busy = 0;
        for (QuarvelTask task : tasks) {
            Task* t = Find(task);
            if (t == nullptr) continue;
            if (t->m_bStopping) {
                t->m_bStopping = false;
                t->m_nState = 5;
                t->m_strResume = m_strResumeAfterStop;
            }
            if (t->m_nState != 0 && t->m_nState != 3 && t->m_nState != 4 && t->m_nState != 5) ++busy;
        }
        return busy;
    }
    int32_t TaskAddDataSource(QuarvelTask task, QuarvelDataSource) override { return Find(task) ? 0 : -1; }
    // An unknown or deleted handle answers state 1 and error code 10001001.
    int32_t TaskGetState(QuarvelTask task) override { return Find(task) ? Find(task)->m_nState : 1; }
    int32_t TaskGetErrorCode(QuarvelTask task) override { return Find(task) ? Find(task)->m_nError : 10001001; }
    int64_t TaskGetTotalSize(QuarvelTask task) override { return Find(task) ? Find(task)->m_nTotal : -1; }
    int64_t TaskGetDownloadedSize(QuarvelTask task) override { return Find(task) ? Find(task)->m_nDownloaded : -1; }
    int64_t TaskGetDownloadSpeed(QuarvelTask task) override { return Find(task) ? Find(task)->m_nSpeed : 0; }
    int64_t TaskGetBlockSize(QuarvelTask task) override { return Find(task) ? 16384 : 0; }
    std::string TaskGetBitfield(QuarvelTask task) override { return Find(task) ? "\xF0" : ""; }
    std::string TaskGetResumeData(QuarvelTask task) override {
        Task* t = Find(task);
        if (t == nullptr) return "";
        ++t->m_nResumeReads;
        return t->m_strResume;
    }
    int32_t TaskSetResumeData(QuarvelTask task, std::string_view data) override {
        Task* t = Find(task);
        if (t == nullptr) return QUARVEL_ERROR_INVALID_TASK;
        // A non-zero m_nResumeAnswer is returned as it is, and the data is then not stored.
        if (m_nResumeAnswer != 0) return m_nResumeAnswer;
        t->m_strResumeGiven = data;
        return 0;
    }
    std::string TaskGetPeersJson(QuarvelTask task) override { return Find(task) ? Find(task)->m_strPeersJson : ""; }
    std::u16string TaskGetFileName(QuarvelTask task) override { return Find(task) ? Find(task)->m_strFileName : u""; }
    std::u16string TaskGetTempFilePath(QuarvelTask task) override {
        return Find(task) ? Find(task)->m_strTempPath : u"";
    }
    void TaskSetMaxConnections(QuarvelTask task, int32_t count) override {
        if (Task* t = Find(task)) t->m_nConnections = count;
    }
    void TaskSetFileName(QuarvelTask task, std::u16string_view name) override {
        if (Task* t = Find(task)) t->m_strFileName = name;
    }
    void TaskSetSaveDirectory(QuarvelTask task, std::u16string_view directory) override {
        if (Task* t = Find(task)) t->m_strDirectory = directory;
    }
    void TaskSetDownloadLimit(QuarvelTask task, int64_t bytesPerSecond) override {
        if (Task* t = Find(task)) t->m_nDownloadLimit = bytesPerSecond;
    }
    void TaskSetUploadLimit(QuarvelTask task, int64_t bytesPerSecond) override {
        if (Task* t = Find(task)) t->m_nUploadLimit = bytesPerSecond;
    }
    // Any text but "TYPE=HEX"-shaped is refused, as the engine would.
    int32_t TaskSetChecksum(QuarvelTask task, std::string_view text) override {
        Task* t = Find(task);
        if (t == nullptr) return 10001001;
        // Empty text is stored and so clears the checksum. Any other text only needs an '=', so
        // "MD5=zz" is stored unchanged.
        if (!text.empty() && text.find('=') == std::string_view::npos) return QUARVEL_ERROR_INVALID_CHECKSUM;
        t->m_strChecksum = text;
        return 0;
    }
    std::u16string TaskGetErrorText(QuarvelTask task) override { return Find(task) ? Find(task)->m_strErrorText : u""; }

    int32_t TaskAddBtDataSource(QuarvelTask task, QuarvelDataSource source) override {
        // Returns 0 even for an unknown task. An unknown source is inserted by operator[], which
        // adds an empty tracker URL.
        if (Task* t = Find(task)) t->m_vecTrackers.push_back(m_mapSources[source].m_strUrl);
        return 0;
    }
    int64_t TaskGetFileDownloadedSize(QuarvelTask task, int32_t index) override {
        Task* t = Find(task);
        // Returns -1 for an unknown task and for an index outside m_vecFileDone, negative indexes
        // included.
        if (t == nullptr || index < 0 || static_cast<size_t>(index) >= t->m_vecFileDone.size()) return -1;
        return t->m_vecFileDone[static_cast<size_t>(index)];
    }
    int32_t TaskGetCheckProgress(QuarvelTask task) override { return Find(task) ? Find(task)->m_nCheckPermille : -1; }
    std::u16string TaskGetBtName(QuarvelTask task) override {
        Task* t = Find(task);
        if (t == nullptr) return u"";
        ++t->m_nBtNameReads;
        return t->m_strBtName;
    }
    void TaskClearFileSelection(QuarvelTask task) override {
        if (Task* t = Find(task)) t->m_setSelected.clear();
    }
    void TaskSelectFile(QuarvelTask task, int32_t index, int32_t selected) override {
        // Only ever adds indexes. A zero `selected` leaves the set as it was, so deselecting needs
        // TaskClearFileSelection.
        if (Task* t = Find(task); t != nullptr && selected) t->m_setSelected.insert(index);
    }
    // Writes the same field as TaskSetSaveDirectory, so the later of the two calls wins.
    void TaskSetBtDirectory(QuarvelTask task, std::u16string_view directory) override {
        if (Task* t = Find(task)) t->m_strDirectory = directory;
    }
    void TaskSetBtOption(QuarvelTask task, int32_t option) override {
        if (Task* t = Find(task)) t->m_nBtOption = option;
    }
    // Every path loads; the torrents of m_mapTorrents answer their files,
    // any other path a torrent without files.
    QuarvelTorrentInfo TorrentInfoLoad(std::u16string_view path) override {
        // Each load gets a new handle even for the same path, and each handle is forgotten only by
        // TorrentInfoDelete.
        auto handle = Handle<QuarvelTorrentInfo>();
        m_mapTorrentInfos[handle] = std::u16string(path);
        return handle;
    }
    void TorrentInfoDelete(QuarvelTorrentInfo info) override {
        Log("TorrentInfoDelete");
        m_mapTorrentInfos.erase(info);
    }
    // Every handle, known or not, answers this same 40-character hash.
    std::string TorrentInfoGetInfoHash(QuarvelTorrentInfo) override { return "0123456789abcdef0123456789abcdef01234567"; }
    int32_t TorrentInfoGetFileCount(QuarvelTorrentInfo info) override {
        const Torrent* t = FindTorrent(info);
        return t != nullptr ? static_cast<int32_t>(t->m_vecFiles.size()) : 0;
    }
    std::u16string TorrentInfoGetFilePath(QuarvelTorrentInfo info, int32_t index) override {
        const Torrent* t = FindTorrent(info);
        return t != nullptr && index >= 0 && static_cast<size_t>(index) < t->m_vecFiles.size()
                   ? t->m_vecFiles[static_cast<size_t>(index)].first
                   : u"";
    }
    int64_t TorrentInfoGetFileSize(QuarvelTorrentInfo info, int32_t index) override {
        const Torrent* t = FindTorrent(info);
        return t != nullptr && index >= 0 && static_cast<size_t>(index) < t->m_vecFiles.size()
                   ? t->m_vecFiles[static_cast<size_t>(index)].second
                   : -1;
    }
    // Returns -1 when the path has no registered torrent. A registered torrent with no files
    // totals 0.
    int64_t TorrentInfoGetTotalSize(QuarvelTorrentInfo info) override {
        const Torrent* t = FindTorrent(info);
        if (t == nullptr) return -1;
        int64_t total = 0;
        for (const auto& file : t->m_vecFiles) total += file.second;
        return total;
    }
    std::u16string TorrentInfoGetName(QuarvelTorrentInfo info) override {
        const Torrent* t = FindTorrent(info);
        return t != nullptr ? t->m_strName : u"";
    }

    // Play while downloading: a server that binds the port asked for unless
    // told it is taken, and URLs that name the task and the file.
    int32_t m_nStreamPort = 0;
    bool m_bStreamPortsTaken = false;
    // The first start that is not refused keeps its port for good. Example:
    // StreamServerStart(8080) answers 8080, and a later StreamServerStart(9000) also answers 8080.
    // While m_bStreamPortsTaken is set and no port was preset, it answers 0.
    int32_t StreamServerStart(uint16_t port) override {
        Log("StreamServerStart(" + std::to_string(port) + ")");
        if (!m_bStreamPortsTaken && m_nStreamPort == 0) m_nStreamPort = port;
        return m_nStreamPort;
    }
    std::u16string TaskStreamGetUrl(QuarvelTask task, int32_t fileIndex) override {
        if (m_nStreamPort == 0 || Find(task) == nullptr) return u"";
        std::string url = "http://127.0.0.1:" + std::to_string(m_nStreamPort) + "/T" +
                          std::to_string(reinterpret_cast<uintptr_t>(task)) + "?fi=" + std::to_string(fileIndex);
        return std::u16string(url.begin(), url.end());
    }

    int32_t PeerListenerGetPort() override { return m_nListenPort; }
    // Records the requested port for PeerListenerGetPort and always answers 1. The comma
    // expression logs first and then yields that value.
    int32_t PeerListenerStart(uint16_t port) override {
        m_nListenPort = port;
        return Log("PeerListenerStart(" + std::to_string(port) + ")"), 1;
    }
    void PeerListenerStop() override { Log("PeerListenerStop"); }
    void PeerListenerSetTransport(int32_t mode) override {
        Log("PeerListenerSetTransport(" + std::to_string(mode) + ")");
    }
    void PortMapperSetEnabled(bool enabled) override {
        Log(std::string("PortMapperSetEnabled(") + (enabled ? "1" : "0") + ")");
    }
    void RendezvousSetServer(std::u16string_view, uint16_t port) override {
        Log("RendezvousSetServer(" + std::to_string(port) + ")");
    }
    // The bool converts to 1 or 0.
    int32_t DhtIsRunning() override { return m_bDhtRunning; }
    int32_t DhtGetPort() override { return m_nDhtPort; }
    std::string DhtGetState() override { return m_strDhtState; }
    void DhtStop() override { Log("DhtStop"); }
    int32_t DhtSetPort(uint16_t port) override { return Log("DhtSetPort(" + std::to_string(port) + ")"), 0; }
    void DhtSetState(std::string_view data) override { Log("DhtSetState(" + std::string(data) + ")"); }
    void DhtSetRouters(std::string_view routers) override { Log("DhtSetRouters(" + std::string(routers) + ")"); }
    void SwarmManagerStart() override { Log("SwarmManagerStart"); }
    void SwarmManagerStop() override { Log("SwarmManagerStop"); }
    void NatConnectorShutdown() override { Log("NatConnectorShutdown"); }

    void SettingsSetFtpPassword(std::u16string_view t) override { Log("FtpPassword(" + Narrow(t) + ")"); }
    void SettingsSetFtpUser(std::u16string_view t) override { Log("FtpUser(" + Narrow(t) + ")"); }
    void SettingsSetUserAgent(std::u16string_view t) override { Log("UserAgent(" + Narrow(t) + ")"); }
    void SettingsSetRetryInterval(int32_t v) override { Log("RetryInterval(" + std::to_string(v) + ")"); }
    void SettingsSetRetryTimes(int32_t v) override { Log("RetryTimes(" + std::to_string(v) + ")"); }
    void SettingsSetWriteCacheSize(int32_t v) override { Log("WriteCacheSize(" + std::to_string(v) + ")"); }
    void SettingsSetMaxDownloadRate(int32_t v) override { Log("MaxDownloadRate(" + std::to_string(v) + ")"); }
    void SettingsSetMaxUploadRate(int32_t v) override { Log("MaxUploadRate(" + std::to_string(v) + ")"); }
    void SettingsSetProxy(int32_t type, std::u16string_view host, int32_t port) override {
        Log("Proxy(" + std::to_string(type) + "," + Narrow(host) + "," + std::to_string(port) + ")");
    }
    void SettingsSetProxyLogin(std::u16string_view user, std::u16string_view password) override {
        Log("ProxyLogin(" + Narrow(user) + "," + Narrow(password) + ")");
    }

    // Each UTF-16 unit is cut to a char, so only ASCII text comes through unchanged in the log.
    static std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

private:
    // H must be a pointer-like handle type. The counter starts at 0x1000 and grows by 16 before
    // each use, so handles run 0x1010, 0x1020, and so on, whichever kind of handle is asked for.
    template <class H>
    H Handle() {
        return reinterpret_cast<H>(static_cast<uintptr_t>(m_nNextHandle += 16));
    }
    // Registers the task and appends it to m_vecCreated, which is what Last() reads.
    QuarvelTask NewTask(std::u16string url, bool torrent) {
        auto handle = Handle<QuarvelTask>();
        Task& task = m_mapTasks[handle];
        task.m_strUrl = std::move(url);
        task.m_bTorrent = torrent;
        m_vecCreated.push_back(handle);
        return handle;
    }
    void Log(std::string call) { m_vecCalls.push_back(std::move(call)); }

    uintptr_t m_nNextHandle = 0x1000;
};

// Only the URL is set; every other field keeps its default.
inline UrlTaskCreateParameter UrlParameter(std::u16string url) {
    UrlTaskCreateParameter parameter;
    parameter.m_strUrl = std::move(url);
    return parameter;
}

// Archive text pieces, from the stored-format rules.
inline std::string Narrow(std::string_view bytes) { return std::to_string(bytes.size()) + " " + std::string(bytes); }

// Writes each UTF-16 unit low byte first. Example: u"A" gives the two bytes 0x41, 0x00.
inline std::string Utf16Le(std::u16string_view text) {
    std::string out;
    for (char16_t unit : text) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    return out;
}

// The prefix counts UTF-16 units, not bytes. Example: u"ab" gives "2 " followed by four bytes.
inline std::string Wide(std::u16string_view text) { return std::to_string(text.size()) + " " + Utf16Le(text); }

}  // namespace pellago::testing
