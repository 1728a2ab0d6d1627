/*
 * Declares the abstract engine boundary of the model and FlatEngine, the implementation that
 * forwards to the flat calls. Engine objects travel as opaque handles of four kinds: data source,
 * task, torrent info and metalink. Each kind has a Create or Load call that yields a handle and a
 * Delete call that takes it back. Names, paths and error texts cross as UTF-16 strings, while
 * resume records, bitfields, peer JSON and DHT state cross as byte strings. Pure calls must be
 * answered by every engine; the rest have default bodies that do nothing or return 0, an empty
 * string, null or QUARVEL_UPNP_OFF.
 */
#pragma once
// The model's only road to the engine: one virtual per flat call it uses,
// so that tests can answer as an engine would in states the real one
// cannot reach yet (errors, torrents, a running DHT).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel.h"

namespace pellago {

class EngineInterface {
public:
    // Virtual so that an engine, real or test, is destroyed through an EngineInterface pointer
    // with its own destructor run.
    virtual ~EngineInterface() = default;

    virtual int32_t EngineInitialize() = 0;
    virtual void EngineShutdown() = 0;
    // Turns an int32_t code, such as one from TaskGetErrorCode, into display text.
    virtual std::u16string EngineGetErrorText(int32_t code) = 0;
    virtual void EngineStopAllTasks() = 0;

    // A data source is created first and configured with the setters below, then handed to
    // TaskCreate, TaskAddDataSource or TaskAddBtDataSource; it remains a handle of its own with
    // its own DataSourceDelete.
    virtual QuarvelDataSource DataSourceCreate(std::u16string_view url) = 0;
    virtual void DataSourceDelete(QuarvelDataSource source) = 0;
    virtual void DataSourceSetUserName(QuarvelDataSource source, std::u16string_view text) = 0;
    virtual void DataSourceSetPassword(QuarvelDataSource source, std::u16string_view text) = 0;
    virtual void DataSourceSetReferer(QuarvelDataSource source, std::u16string_view text) = 0;
    virtual void DataSourceSetCookie(QuarvelDataSource source, std::u16string_view text) = 0;
    // Unlike the other setters this takes bytes, not UTF-16, so a request body passes as it is,
    // binary content included.
    virtual void DataSourceSetPostData(QuarvelDataSource source, std::string_view data) = 0;
    virtual void DataSourceSetMethod(QuarvelDataSource source, int32_t method) = 0;

    // TaskCreate starts a task from one data source; TaskCreateFromTorrent and
    // TaskCreateFromMetalink start one from a file path or a metalink entry instead.
    virtual QuarvelTask TaskCreate(QuarvelDataSource source) = 0;
    virtual QuarvelTask TaskCreateFromTorrent(std::u16string_view path) = 0;
    virtual void TaskDelete(QuarvelTask task) = 0;
    virtual void TaskStart(QuarvelTask task) = 0;
    virtual void TaskStop(QuarvelTask task) = 0;
    virtual int32_t TaskAddDataSource(QuarvelTask task, QuarvelDataSource source) = 0;
    virtual int32_t TaskGetState(QuarvelTask task) = 0;
    // Waits at most timeoutMs until the tasks are idle; how many are still busy.
    virtual int32_t TaskWaitIdle(const std::vector<QuarvelTask>& tasks, int32_t timeoutMs) = 0;
    virtual int32_t TaskGetErrorCode(QuarvelTask task) = 0;
    // Sizes and speeds are int64_t, so a file over 4 GiB (4294967296 bytes) is reported whole
    // where 32 bits would wrap.
    virtual int64_t TaskGetTotalSize(QuarvelTask task) = 0;
    virtual int64_t TaskGetDownloadedSize(QuarvelTask task) = 0;
    virtual int64_t TaskGetDownloadSpeed(QuarvelTask task) = 0;
    virtual int64_t TaskGetBlockSize(QuarvelTask task) = 0;
    virtual std::string TaskGetBitfield(QuarvelTask task) = 0;
    // The bytes returned here are the record TaskSetResumeData takes back; to this interface they
    // are opaque.
    virtual std::string TaskGetResumeData(QuarvelTask task) = 0;
    // 0, or QUARVEL_ERROR_INVALID_CONFIG_FILE for a record the engine refused.
    virtual int32_t TaskSetResumeData(QuarvelTask task, std::string_view data) = 0;
    // The whole peer list comes as one JSON text from a single call rather than one call per peer.
    virtual std::string TaskGetPeersJson(QuarvelTask task) = 0;
    virtual std::u16string TaskGetFileName(QuarvelTask task) = 0;
    virtual std::u16string TaskGetTempFilePath(QuarvelTask task) = 0;
    virtual void TaskSetMaxConnections(QuarvelTask task, int32_t count) = 0;
    virtual void TaskSetFileName(QuarvelTask task, std::u16string_view name) = 0;
    virtual void TaskSetSaveDirectory(QuarvelTask task, std::u16string_view directory) = 0;
    // The task's own limits in bytes per second, 0 for none.
    virtual void TaskSetDownloadLimit(QuarvelTask task, int64_t bytesPerSecond) = 0;
    virtual void TaskSetUploadLimit(QuarvelTask task, int64_t bytesPerSecond) = 0;

    virtual int32_t TaskAddBtDataSource(QuarvelTask task, QuarvelDataSource source) = 0;
    virtual int64_t TaskGetFileDownloadedSize(QuarvelTask task, int32_t fileIndex) = 0;
    // Per mille of the files already in the folder checked against the piece
    // hashes, from TaskStart until the task is on the network; -1 otherwise.
    virtual int32_t TaskGetCheckProgress(QuarvelTask task) = 0;
    virtual std::u16string TaskGetBtName(QuarvelTask task) = 0;
    virtual void TaskClearFileSelection(QuarvelTask task) = 0;
    virtual void TaskSelectFile(QuarvelTask task, int32_t fileIndex, int32_t selected) = 0;
    virtual void TaskSetBtDirectory(QuarvelTask task, std::u16string_view directory) = 0;
    virtual void TaskSetBtOption(QuarvelTask task, int32_t option) = 0;
    // Reads a torrent file into a handle that stands apart from any task, so its name, info hash,
    // files and sizes can be read before a task exists; it is released with TorrentInfoDelete.
    virtual QuarvelTorrentInfo TorrentInfoLoad(std::u16string_view path) = 0;
    virtual void TorrentInfoDelete(QuarvelTorrentInfo info) = 0;
    // Returned as a byte string; FlatEngine reads it into a buffer of kInfoHashCapacity.
    virtual std::string TorrentInfoGetInfoHash(QuarvelTorrentInfo info) = 0;
    virtual int32_t TorrentInfoGetFileCount(QuarvelTorrentInfo info) = 0;
    // index runs over the files that TorrentInfoGetFileCount counts; the total size has its own
    // call rather than being summed by the caller.
    virtual std::u16string TorrentInfoGetFilePath(QuarvelTorrentInfo info, int32_t index) = 0;
    virtual int64_t TorrentInfoGetFileSize(QuarvelTorrentInfo info, int32_t index) = 0;
    virtual int64_t TorrentInfoGetTotalSize(QuarvelTorrentInfo info) = 0;
    virtual std::u16string TorrentInfoGetName(QuarvelTorrentInfo info) = 0;

    // Checksums of URL downloads. Not pure: a test engine that verifies
    // nothing takes any digest and has no error text of its own.
    virtual int32_t TaskSetChecksum(QuarvelTask task, std::string_view text) { return (void)task, (void)text, 0; }
    // Gives text about one task's failure next to TaskGetErrorCode's number; an engine that does
    // not override it yields the empty string.
    virtual std::u16string TaskGetErrorText(QuarvelTask task) { return (void)task, u""; }

    // Play while downloading. Not pure: a test engine that serves nothing
    // needs no answer of its own.
    virtual int32_t StreamServerStart(uint16_t port) { return (void)port, 0; }
    virtual std::u16string TaskStreamGetUrl(QuarvelTask task, int32_t fileIndex) { return (void)task, (void)fileIndex, u""; }

    // Metalink files. Not pure: a test engine reads none.
    virtual QuarvelMetalink MetalinkLoad(std::u16string_view path) { return (void)path, nullptr; }
    virtual void MetalinkDelete(QuarvelMetalink metalink) { (void)metalink; }
    virtual std::u16string MetalinkGetLastErrorText() { return u""; }
    virtual int32_t MetalinkGetFileCount(QuarvelMetalink metalink) { return (void)metalink, 0; }
    virtual std::u16string MetalinkGetFileName(QuarvelMetalink metalink, int32_t index) {
        return (void)metalink, (void)index, u"";
    }
    virtual std::string MetalinkGetUrl(QuarvelMetalink metalink, int32_t index) { return (void)metalink, (void)index, ""; }
    // Builds a task from one entry of a loaded metalink, given by index, with directory; null by
    // default like MetalinkLoad.
    virtual QuarvelTask TaskCreateFromMetalink(QuarvelMetalink metalink, int32_t index, std::u16string_view directory) {
        return (void)metalink, (void)index, (void)directory, nullptr;
    }

    // Ports go in as uint16_t (0 to 65535) and come back as int32_t.
    virtual int32_t PeerListenerGetPort() = 0;
    virtual int32_t PeerListenerStart(uint16_t port) = 0;
    virtual void PeerListenerStop() = 0;
    // UPnP port mapping. Not pure: a test engine has no router.
    virtual void PortMapperSetEnabled(bool enabled) { (void)enabled; }
    virtual void PeerListenerSetTransport(int32_t mode) { (void)mode; }
    // These defaults are constants, so in a test engine the state and mapped port never change,
    // whatever PortMapperSetEnabled was given.
    virtual int32_t PortMapperGetState() { return QUARVEL_UPNP_OFF; }
    virtual int32_t PeerListenerGetMappedPort() { return 0; }
    virtual void RendezvousSetServer(std::u16string_view host, uint16_t port) = 0;
    virtual int32_t DhtIsRunning() = 0;
    virtual int32_t DhtGetPort() = 0;
    // Its bytes are the snapshot DhtSetState takes back; FlatEngine reads it into a buffer of
    // kDhtStateCapacity.
    virtual std::string DhtGetState() = 0;
    virtual void DhtStop() = 0;
    virtual int32_t DhtSetPort(uint16_t port) = 0;
    virtual void DhtSetState(std::string_view data) = 0;
    virtual void DhtSetRouters(std::string_view routers) = 0;
    virtual void SwarmManagerStart() = 0;
    virtual void SwarmManagerStop() = 0;
    virtual void NatConnectorShutdown() = 0;

    virtual void SettingsSetFtpPassword(std::u16string_view text) = 0;
    virtual void SettingsSetFtpUser(std::u16string_view text) = 0;
    virtual void SettingsSetUserAgent(std::u16string_view text) = 0;
    virtual void SettingsSetRetryInterval(int32_t seconds) = 0;
    virtual void SettingsSetRetryTimes(int32_t times) = 0;
    virtual void SettingsSetWriteCacheSize(int32_t bytes) = 0;
    // The global rates are int32_t, so the largest is 2147483647 bytes per second, just under 2
    // GiB/s, whereas the per-task limits are int64_t.
    virtual void SettingsSetMaxDownloadRate(int32_t bytesPerSecond) = 0;
    virtual void SettingsSetMaxUploadRate(int32_t bytesPerSecond) = 0;
    // type is passed through as a number; host and port are set here, user and password by the
    // separate SettingsSetProxyLogin.
    virtual void SettingsSetProxy(int32_t type, std::u16string_view host, int32_t port) = 0;
    virtual void SettingsSetProxyLogin(std::u16string_view user, std::u16string_view password) = 0;
};

// Forwards every call to the flat interface. Buffers start at the capacities
// the application has always used and grow when the engine reports a longer
// value (a resume record with large POST data or cookies, or the bitfield of
// a file over 1 TiB, is longer than 64 KiB).
class FlatEngine final : public EngineInterface {
public:
    // Starting buffer sizes for each string the engine writes back; kResumeDataCapacity and
    // kPeersJsonCapacity are 65536, the 64 KiB the class comment measures against.
    static constexpr int32_t kErrorTextCapacity = 1024;
    static constexpr int32_t kFileNameCapacity = 4096;
    static constexpr int32_t kBitfieldCapacity = 4096;
    static constexpr int32_t kResumeDataCapacity = 65536;
    static constexpr int32_t kPeersJsonCapacity = 65536;
    static constexpr int32_t kBtNameCapacity = 1024;
    static constexpr int32_t kInfoHashCapacity = 64;
    // The routing-table snapshot has no stated bound; a truncated one would
    // be rejected as bencode by the DHT, so the buffer is generous.
    static constexpr int32_t kDhtStateCapacity = 1 << 20;

    // FlatEngine overrides each defaulted virtual as well as each pure one, so no base default is
    // reached through it, and being final it has no further overrides.
    int32_t EngineInitialize() override;
    void EngineShutdown() override;
    std::u16string EngineGetErrorText(int32_t code) override;
    int32_t TaskSetChecksum(QuarvelTask task, std::string_view text) override;
    std::u16string TaskGetErrorText(QuarvelTask task) override;
    void EngineStopAllTasks() override;

    QuarvelDataSource DataSourceCreate(std::u16string_view url) override;
    void DataSourceDelete(QuarvelDataSource source) override;
    void DataSourceSetUserName(QuarvelDataSource source, std::u16string_view text) override;
    void DataSourceSetPassword(QuarvelDataSource source, std::u16string_view text) override;
    void DataSourceSetReferer(QuarvelDataSource source, std::u16string_view text) override;
    void DataSourceSetCookie(QuarvelDataSource source, std::u16string_view text) override;
    void DataSourceSetPostData(QuarvelDataSource source, std::string_view data) override;
    void DataSourceSetMethod(QuarvelDataSource source, int32_t method) override;

    QuarvelTask TaskCreate(QuarvelDataSource source) override;
    QuarvelTask TaskCreateFromTorrent(std::u16string_view path) override;
    void TaskDelete(QuarvelTask task) override;
    void TaskStart(QuarvelTask task) override;
    void TaskStop(QuarvelTask task) override;
    int32_t TaskAddDataSource(QuarvelTask task, QuarvelDataSource source) override;
    int32_t TaskGetState(QuarvelTask task) override;
    int32_t TaskWaitIdle(const std::vector<QuarvelTask>& tasks, int32_t timeoutMs) override;
    int32_t TaskGetErrorCode(QuarvelTask task) override;
    int64_t TaskGetTotalSize(QuarvelTask task) override;
    int64_t TaskGetDownloadedSize(QuarvelTask task) override;
    int64_t TaskGetDownloadSpeed(QuarvelTask task) override;
    int64_t TaskGetBlockSize(QuarvelTask task) override;
    std::string TaskGetBitfield(QuarvelTask task) override;
    std::string TaskGetResumeData(QuarvelTask task) override;
    int32_t TaskSetResumeData(QuarvelTask task, std::string_view data) override;
    std::string TaskGetPeersJson(QuarvelTask task) override;
    std::u16string TaskGetFileName(QuarvelTask task) override;
    std::u16string TaskGetTempFilePath(QuarvelTask task) override;
    void TaskSetMaxConnections(QuarvelTask task, int32_t count) override;
    void TaskSetDownloadLimit(QuarvelTask task, int64_t bytesPerSecond) override;
    void TaskSetUploadLimit(QuarvelTask task, int64_t bytesPerSecond) override;
    void TaskSetFileName(QuarvelTask task, std::u16string_view name) override;
    void TaskSetSaveDirectory(QuarvelTask task, std::u16string_view directory) override;

    int32_t TaskAddBtDataSource(QuarvelTask task, QuarvelDataSource source) override;
    int64_t TaskGetFileDownloadedSize(QuarvelTask task, int32_t fileIndex) override;
    int32_t TaskGetCheckProgress(QuarvelTask task) override;
    std::u16string TaskGetBtName(QuarvelTask task) override;
    void TaskClearFileSelection(QuarvelTask task) override;
    void TaskSelectFile(QuarvelTask task, int32_t fileIndex, int32_t selected) override;
    void TaskSetBtDirectory(QuarvelTask task, std::u16string_view directory) override;
    void TaskSetBtOption(QuarvelTask task, int32_t option) override;
    QuarvelTorrentInfo TorrentInfoLoad(std::u16string_view path) override;
    void TorrentInfoDelete(QuarvelTorrentInfo info) override;
    std::string TorrentInfoGetInfoHash(QuarvelTorrentInfo info) override;
    int32_t TorrentInfoGetFileCount(QuarvelTorrentInfo info) override;
    std::u16string TorrentInfoGetFilePath(QuarvelTorrentInfo info, int32_t index) override;
    int64_t TorrentInfoGetFileSize(QuarvelTorrentInfo info, int32_t index) override;
    int64_t TorrentInfoGetTotalSize(QuarvelTorrentInfo info) override;
    std::u16string TorrentInfoGetName(QuarvelTorrentInfo info) override;
    QuarvelMetalink MetalinkLoad(std::u16string_view path) override;
    void MetalinkDelete(QuarvelMetalink metalink) override;
    std::u16string MetalinkGetLastErrorText() override;
    int32_t MetalinkGetFileCount(QuarvelMetalink metalink) override;
    std::u16string MetalinkGetFileName(QuarvelMetalink metalink, int32_t index) override;
    std::string MetalinkGetUrl(QuarvelMetalink metalink, int32_t index) override;
    QuarvelTask TaskCreateFromMetalink(QuarvelMetalink metalink, int32_t index, std::u16string_view directory) override;

    int32_t StreamServerStart(uint16_t port) override;
    std::u16string TaskStreamGetUrl(QuarvelTask task, int32_t fileIndex) override;
    int32_t PeerListenerGetPort() override;
    int32_t PeerListenerStart(uint16_t port) override;
    void PeerListenerStop() override;
    void PortMapperSetEnabled(bool enabled) override;
    void PeerListenerSetTransport(int32_t mode) override;
    int32_t PortMapperGetState() override;
    int32_t PeerListenerGetMappedPort() override;
    void RendezvousSetServer(std::u16string_view host, uint16_t port) override;
    int32_t DhtIsRunning() override;
    int32_t DhtGetPort() override;
    std::string DhtGetState() override;
    void DhtStop() override;
    int32_t DhtSetPort(uint16_t port) override;
    void DhtSetState(std::string_view data) override;
    void DhtSetRouters(std::string_view routers) override;
    void SwarmManagerStart() override;
    void SwarmManagerStop() override;
    void NatConnectorShutdown() override;

    void SettingsSetFtpPassword(std::u16string_view text) override;
    void SettingsSetFtpUser(std::u16string_view text) override;
    void SettingsSetUserAgent(std::u16string_view text) override;
    void SettingsSetRetryInterval(int32_t seconds) override;
    void SettingsSetRetryTimes(int32_t times) override;
    void SettingsSetWriteCacheSize(int32_t bytes) override;
    void SettingsSetMaxDownloadRate(int32_t bytesPerSecond) override;
    void SettingsSetMaxUploadRate(int32_t bytesPerSecond) override;
    void SettingsSetProxy(int32_t type, std::u16string_view host, int32_t port) override;
    void SettingsSetProxyLogin(std::u16string_view user, std::u16string_view password) override;
};

// The process-wide flat engine.
EngineInterface& DefaultEngine();

}  // namespace pellago
