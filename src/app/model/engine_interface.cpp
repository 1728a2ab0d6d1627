/*
 * Maps the EngineInterface methods onto the engine's flat C functions, mostly with one call each.
 * Strings go in as a pointer plus a length clamped to INT32_MAX, and handles pass through
 * unchanged. Text results come back through ReadInto, which hands the C function a per-thread
 * scratch buffer, grows it until the answer fits, and copies the answer into a std::string or
 * std::u16string. DefaultEngine returns the single process-wide FlatEngine behind the
 * EngineInterface references that callers use.
 */
#include "model/engine_interface.h"

#include <algorithm>
#include <vector>

namespace pellago {

namespace {

// Clamped rather than cast, so an oversized length is passed as 2147483647 instead of turning
// negative.
int32_t Length(size_t size) { return static_cast<int32_t>(std::min<size_t>(size, INT32_MAX)); }

// Results are copied into a buffer; the answer is the value's full length.
// When that is more than the buffer held, the value was cut: ask again with
// a buffer of that length (the value may have grown in between, so until it
// fits). The buffers are kept per thread: the views poll every second.
template <class Char>
std::vector<Char>& Scratch() {
    // One buffer per character type and thread. It only grows, so later calls on that thread reuse
    // the largest size reached.
    thread_local std::vector<Char> buffer;
    return buffer;
}

// fn writes at most capacity characters and returns the value's full length. For example, with
// capacity 64 and a 100-character value, the first call returns 100, the buffer grows to 100, and
// the second call returns 100, which fits, so 100 characters are copied.
template <class Char, class Fn>
std::basic_string<Char> ReadInto(int32_t capacity, Fn fn) {
    std::vector<Char>& buffer = Scratch<Char>();
    for (;;) {
        if (buffer.size() < static_cast<size_t>(capacity)) buffer.resize(static_cast<size_t>(capacity));
        int32_t length = fn(buffer.data(), capacity);
        // A negative length from the engine yields an empty string.
        if (length <= capacity) return std::basic_string<Char>(buffer.data(), static_cast<size_t>(std::max(length, 0)));
        // If the value grew again between calls, the loop repeats with the newer length.
        capacity = length;
    }
}

}  // namespace

// The engine's result code is returned as is.
int32_t FlatEngine::EngineInitialize() { return ::EngineInitialize(); }
void FlatEngine::EngineShutdown() { ::EngineShutdown(); }

// Starts at kErrorTextCapacity and grows like every ReadInto caller.
std::u16string FlatEngine::EngineGetErrorText(int32_t code) {
    return ReadInto<char16_t>(kErrorTextCapacity, [&](char16_t* b, int32_t c) { return ::EngineGetErrorText(code, b, c); });
}

void FlatEngine::EngineStopAllTasks() { ::EngineStopAllTasks(); }

// A view need not end in a terminator, which is why its length is always passed.
QuarvelDataSource FlatEngine::DataSourceCreate(std::u16string_view url) {
    return ::DataSourceCreate(url.data(), Length(url.size()));
}
void FlatEngine::DataSourceDelete(QuarvelDataSource source) { ::DataSourceDelete(source); }
void FlatEngine::DataSourceSetUserName(QuarvelDataSource source, std::u16string_view text) {
    ::DataSourceSetUserName(source, text.data(), Length(text.size()));
}
void FlatEngine::DataSourceSetPassword(QuarvelDataSource source, std::u16string_view text) {
    ::DataSourceSetPassword(source, text.data(), Length(text.size()));
}
void FlatEngine::DataSourceSetReferer(QuarvelDataSource source, std::u16string_view text) {
    ::DataSourceSetReferer(source, text.data(), Length(text.size()));
}
void FlatEngine::DataSourceSetCookie(QuarvelDataSource source, std::u16string_view text) {
    ::DataSourceSetCookie(source, text.data(), Length(text.size()));
}
// Post data is passed as raw bytes, not UTF-16 text.
void FlatEngine::DataSourceSetPostData(QuarvelDataSource source, std::string_view data) {
    ::DataSourceSetPostData(source, data.data(), Length(data.size()));
}
void FlatEngine::DataSourceSetMethod(QuarvelDataSource source, int32_t method) { ::DataSourceSetMethod(source, method); }

QuarvelTask FlatEngine::TaskCreate(QuarvelDataSource source) { return ::TaskCreate(source); }
QuarvelTask FlatEngine::TaskCreateFromTorrent(std::u16string_view path) {
    return ::TaskCreateFromTorrent(path.data(), Length(path.size()));
}
void FlatEngine::TaskDelete(QuarvelTask task) { ::TaskDelete(task); }
void FlatEngine::TaskStart(QuarvelTask task) { ::TaskStart(task); }
void FlatEngine::TaskStop(QuarvelTask task) { ::TaskStop(task); }
int32_t FlatEngine::TaskAddDataSource(QuarvelTask task, QuarvelDataSource source) {
    return ::TaskAddDataSource(task, source);
}
int32_t FlatEngine::TaskGetState(QuarvelTask task) { return ::TaskGetState(task); }
// The vector's contiguous handles go as an array and its size as the count.
int32_t FlatEngine::TaskWaitIdle(const std::vector<QuarvelTask>& tasks, int32_t timeoutMs) {
    return ::TaskWaitIdle(tasks.data(), Length(tasks.size()), timeoutMs);
}
int32_t FlatEngine::TaskGetErrorCode(QuarvelTask task) { return ::TaskGetErrorCode(task); }
int64_t FlatEngine::TaskGetTotalSize(QuarvelTask task) { return ::TaskGetTotalSize(task); }
int64_t FlatEngine::TaskGetDownloadedSize(QuarvelTask task) { return ::TaskGetDownloadedSize(task); }
int64_t FlatEngine::TaskGetDownloadSpeed(QuarvelTask task) { return ::TaskGetDownloadSpeed(task); }
int64_t FlatEngine::TaskGetBlockSize(QuarvelTask task) { return ::TaskGetBlockSize(task); }

// Bitfield, resume record and peers JSON are byte strings, so they share the char scratch buffer,
// separate from the char16_t one.
std::string FlatEngine::TaskGetBitfield(QuarvelTask task) {
    return ReadInto<char>(kBitfieldCapacity, [&](char* b, int32_t c) { return ::TaskGetBitfield(task, b, c); });
}
std::string FlatEngine::TaskGetResumeData(QuarvelTask task) {
    return ReadInto<char>(kResumeDataCapacity, [&](char* b, int32_t c) { return ::TaskGetResumeData(task, b, c); });
}
// The engine's result is returned unchanged.
int32_t FlatEngine::TaskSetResumeData(QuarvelTask task, std::string_view data) {
    return ::TaskSetResumeData(task, data.data(), Length(data.size()));
}
std::string FlatEngine::TaskGetPeersJson(QuarvelTask task) {
    return ReadInto<char>(kPeersJsonCapacity, [&](char* b, int32_t c) { return ::TaskGetPeersJson(task, b, c); });
}
// The file name and the temporary path share kFileNameCapacity as their first guess.
std::u16string FlatEngine::TaskGetFileName(QuarvelTask task) {
    return ReadInto<char16_t>(kFileNameCapacity, [&](char16_t* b, int32_t c) { return ::TaskGetFileName(task, b, c); });
}
std::u16string FlatEngine::TaskGetTempFilePath(QuarvelTask task) {
    return ReadInto<char16_t>(kFileNameCapacity,
                              [&](char16_t* b, int32_t c) { return ::TaskGetTempFilePath(task, b, c); });
}
void FlatEngine::TaskSetMaxConnections(QuarvelTask task, int32_t count) { ::TaskSetMaxConnections(task, count); }
void FlatEngine::TaskSetDownloadLimit(QuarvelTask task, int64_t bytesPerSecond) {
    ::TaskSetDownloadLimit(task, bytesPerSecond);
}
void FlatEngine::TaskSetUploadLimit(QuarvelTask task, int64_t bytesPerSecond) {
    ::TaskSetUploadLimit(task, bytesPerSecond);
}
void FlatEngine::TaskSetFileName(QuarvelTask task, std::u16string_view name) {
    ::TaskSetFileName(task, name.data(), Length(name.size()));
}
void FlatEngine::TaskSetSaveDirectory(QuarvelTask task, std::u16string_view directory) {
    ::TaskSetSaveDirectory(task, directory.data(), Length(directory.size()));
}

int32_t FlatEngine::TaskAddBtDataSource(QuarvelTask task, QuarvelDataSource source) {
    return ::TaskAddBtDataSource(task, source);
}
// The per-file count is passed through without interpretation.
int64_t FlatEngine::TaskGetFileDownloadedSize(QuarvelTask task, int32_t fileIndex) {
    return ::TaskGetFileDownloadedSize(task, fileIndex);
}
int32_t FlatEngine::TaskGetCheckProgress(QuarvelTask task) { return ::TaskGetCheckProgress(task); }

int32_t FlatEngine::TaskSetChecksum(QuarvelTask task, std::string_view text) {
    return ::TaskSetChecksum(task, text.data(), Length(text.size()));
}

std::u16string FlatEngine::TaskGetErrorText(QuarvelTask task) {
    return ReadInto<char16_t>(kErrorTextCapacity, [&](char16_t* b, int32_t c) { return ::TaskGetErrorText(task, b, c); });
}
std::u16string FlatEngine::TaskGetBtName(QuarvelTask task) {
    return ReadInto<char16_t>(kBtNameCapacity, [&](char16_t* b, int32_t c) { return ::TaskGetBtName(task, b, c); });
}
void FlatEngine::TaskClearFileSelection(QuarvelTask task) { ::TaskClearFileSelection(task); }
// selected is passed straight to the engine; callers here pass 1.
void FlatEngine::TaskSelectFile(QuarvelTask task, int32_t fileIndex, int32_t selected) {
    ::TaskSelectFile(task, fileIndex, selected);
}
void FlatEngine::TaskSetBtDirectory(QuarvelTask task, std::u16string_view directory) {
    ::TaskSetBtDirectory(task, directory.data(), Length(directory.size()));
}
void FlatEngine::TaskSetBtOption(QuarvelTask task, int32_t option) { ::TaskSetBtOption(task, option); }

int32_t FlatEngine::StreamServerStart(uint16_t port) { return ::StreamServerStart(port); }

std::u16string FlatEngine::TaskStreamGetUrl(QuarvelTask task, int32_t fileIndex) {
    // The stream URL starts from a 256-character guess and grows through ReadInto when longer.
    return ReadInto<char16_t>(256, [&](char16_t* b, int32_t c) { return ::TaskStreamGetUrl(task, fileIndex, b, c); });
}
QuarvelTorrentInfo FlatEngine::TorrentInfoLoad(std::u16string_view path) {
    return ::TorrentInfoLoad(path.data(), Length(path.size()));
}
void FlatEngine::TorrentInfoDelete(QuarvelTorrentInfo info) { ::TorrentInfoDelete(info); }
// The info hash is returned as bytes; callers convert it to UTF-16.
std::string FlatEngine::TorrentInfoGetInfoHash(QuarvelTorrentInfo info) {
    return ReadInto<char>(kInfoHashCapacity, [&](char* b, int32_t c) { return ::TorrentInfoGetInfoHash(info, b, c); });
}
int32_t FlatEngine::TorrentInfoGetFileCount(QuarvelTorrentInfo info) { return ::TorrentInfoGetFileCount(info); }
std::u16string FlatEngine::TorrentInfoGetFilePath(QuarvelTorrentInfo info, int32_t index) {
    return ReadInto<char16_t>(kFileNameCapacity,
                              [&](char16_t* b, int32_t c) { return ::TorrentInfoGetFilePath(info, index, b, c); });
}
int64_t FlatEngine::TorrentInfoGetFileSize(QuarvelTorrentInfo info, int32_t index) {
    return ::TorrentInfoGetFileSize(info, index);
}
int64_t FlatEngine::TorrentInfoGetTotalSize(QuarvelTorrentInfo info) { return ::TorrentInfoGetTotalSize(info); }
std::u16string FlatEngine::TorrentInfoGetName(QuarvelTorrentInfo info) {
    return ReadInto<char16_t>(kBtNameCapacity, [&](char16_t* b, int32_t c) { return ::TorrentInfoGetName(info, b, c); });
}

QuarvelMetalink FlatEngine::MetalinkLoad(std::u16string_view path) {
    return ::MetalinkLoad(path.data(), Length(path.size()), nullptr, 0);
}
void FlatEngine::MetalinkDelete(QuarvelMetalink metalink) { ::MetalinkDelete(metalink); }
// The detail text is read first, then the last error code is turned into text. The result is
// "<code text>: <detail>", or only the code text when there is no detail.
std::u16string FlatEngine::MetalinkGetLastErrorText() {
    std::u16string text = ReadInto<char16_t>(kErrorTextCapacity, [](char16_t* b, int32_t c) { return ::MetalinkGetLastErrorText(b, c); });
    return EngineGetErrorText(::MetalinkGetLastError()) + (text.empty() ? u"" : u": " + text);
}
int32_t FlatEngine::MetalinkGetFileCount(QuarvelMetalink metalink) { return ::MetalinkGetFileCount(metalink); }
std::u16string FlatEngine::MetalinkGetFileName(QuarvelMetalink metalink, int32_t index) {
    return ReadInto<char16_t>(kFileNameCapacity, [&](char16_t* b, int32_t c) { return ::MetalinkGetFileName(metalink, index, b, c); });
}
std::string FlatEngine::MetalinkGetUrl(QuarvelMetalink metalink, int32_t index) {
    // The URL is read as bytes, with the file-name capacity as its first guess.
    return ReadInto<char>(kFileNameCapacity, [&](char* b, int32_t c) { return ::MetalinkGetUrl(metalink, index, 0, b, c); });
}
QuarvelTask FlatEngine::TaskCreateFromMetalink(QuarvelMetalink metalink, int32_t index, std::u16string_view directory) {
    return ::TaskCreateFromMetalink(metalink, index, directory.data(), Length(directory.size()));
}

int32_t FlatEngine::PeerListenerGetPort() { return ::PeerListenerGetPort(); }
int32_t FlatEngine::PeerListenerStart(uint16_t port) { return ::PeerListenerStart(port); }
void FlatEngine::PeerListenerStop() { ::PeerListenerStop(); }
void FlatEngine::PeerListenerSetTransport(int32_t mode) { ::PeerListenerSetTransport(mode); }
// The bool becomes 1 or 0 for the C function.
void FlatEngine::PortMapperSetEnabled(bool enabled) { ::PortMapperSetEnabled(enabled ? 1 : 0); }
int32_t FlatEngine::PortMapperGetState() { return ::PortMapperGetState(); }
int32_t FlatEngine::PeerListenerGetMappedPort() { return ::PeerListenerGetMappedPort(); }
// The host goes as UTF-16 with its length, and the port as a 16-bit value.
void FlatEngine::RendezvousSetServer(std::u16string_view host, uint16_t port) {
    ::RendezvousSetServer(host.data(), Length(host.size()), port);
}
int32_t FlatEngine::DhtIsRunning() { return ::DhtIsRunning(); }
int32_t FlatEngine::DhtGetPort() { return ::DhtGetPort(); }
std::string FlatEngine::DhtGetState() {
    // The lambda captures nothing because the DHT state belongs to no task.
    return ReadInto<char>(kDhtStateCapacity, [](char* b, int32_t c) { return ::DhtGetState(b, c); });
}
void FlatEngine::DhtStop() { ::DhtStop(); }
int32_t FlatEngine::DhtSetPort(uint16_t port) { return ::DhtSetPort(port); }
void FlatEngine::DhtSetState(std::string_view data) { ::DhtSetState(data.data(), Length(data.size())); }
void FlatEngine::DhtSetRouters(std::string_view routers) { ::DhtSetRouters(routers.data(), Length(routers.size())); }
void FlatEngine::SwarmManagerStart() { ::SwarmManagerStart(); }
void FlatEngine::SwarmManagerStop() { ::SwarmManagerStop(); }
void FlatEngine::NatConnectorShutdown() { ::NatConnectorShutdown(); }

void FlatEngine::SettingsSetFtpPassword(std::u16string_view text) {
    ::SettingsSetFtpPassword(text.data(), Length(text.size()));
}
void FlatEngine::SettingsSetFtpUser(std::u16string_view text) { ::SettingsSetFtpUser(text.data(), Length(text.size())); }
void FlatEngine::SettingsSetUserAgent(std::u16string_view text) {
    ::SettingsSetUserAgent(text.data(), Length(text.size()));
}
void FlatEngine::SettingsSetRetryInterval(int32_t seconds) { ::SettingsSetRetryInterval(seconds); }
void FlatEngine::SettingsSetRetryTimes(int32_t times) { ::SettingsSetRetryTimes(times); }
void FlatEngine::SettingsSetWriteCacheSize(int32_t bytes) { ::SettingsSetWriteCacheSize(bytes); }
void FlatEngine::SettingsSetMaxDownloadRate(int32_t bytesPerSecond) { ::SettingsSetMaxDownloadRate(bytesPerSecond); }
void FlatEngine::SettingsSetMaxUploadRate(int32_t bytesPerSecond) { ::SettingsSetMaxUploadRate(bytesPerSecond); }
void FlatEngine::SettingsSetProxy(int32_t type, std::u16string_view host, int32_t port) {
    ::SettingsSetProxy(type, host.data(), Length(host.size()), port);
}
void FlatEngine::SettingsSetProxyLogin(std::u16string_view user, std::u16string_view password) {
    ::SettingsSetProxyLogin(user.data(), Length(user.size()), password.data(), Length(password.size()));
}

// A function-local static, built on the first call; C++ constructs it exactly once even when
// threads race.
EngineInterface& DefaultEngine() {
    static FlatEngine engine;
    return engine;
}

}  // namespace pellago
