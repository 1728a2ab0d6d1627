/*
 * Serves a torrent task's files to local players over HTTP. TargetFor gives each task one random
 * 32-hex token and builds a path from it, the file's extension and an "fi" query. Open parses that
 * path back, maps the token to the task, and has the engine thread open a stream. Read, GetETag
 * and Close then work from a numeric handle. StreamService builds the server lazily and adds its
 * loopback port to the path. In each method here m_mutex, which guards the token and record maps,
 * is released before the facade lock that guards tasks is taken.
 */
#include "engine/stream_service.h"

#include <openssl/rand.h>

#include <cstring>
#include <future>

#include "bittorrent/sha1.h"
#include "bittorrent/torrent_task.h"
#include "engine/engine.h"
#include "stream/data_signal.h"
#include "text/text.h"
#include "core/content_hash.h"

namespace quarvel {

namespace {

// Only lower-case digits count, so a token written in upper case fails to parse.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The file's extension for the URL (players guess the format from it):
// ASCII letters and digits only, at most 8, lower case.
std::string UrlExtension(const std::u16string& path) {
    // A dot before the last slash belongs to a directory: "a.b/file" gets no extension, and
    // "movie.MKV" gives "mkv".
    size_t slash = path.rfind(u'/');
    size_t dot = path.rfind(u'.');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return {};
    std::string extension;
    for (size_t i = dot + 1; i < path.size(); ++i) {
        char16_t c = path[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        // The length check comes before the append, so a ninth character, or any sign such as "-",
        // drops the whole extension rather than cutting it short.
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) || extension.size() >= 8) return {};
        extension += static_cast<char>(c);
    }
    return extension;
}

// Calls fn while holding the facade lock. It passes null when no engine exists, the handle is
// unknown or the task is not a TorrentTask.
template <class F>
auto WithTorrentTask(QuarvelTask handle, F fn) -> decltype(fn(static_cast<TorrentTask*>(nullptr))) {
    ScopedLock lock(Engine::Lock());
    Engine* engine = Engine::Existing();
    auto* task = engine != nullptr ? dynamic_cast<TorrentTask*>(engine->FindTask(handle)) : nullptr;
    return fn(task);
}

}  // namespace

// ---- the data source ----

std::string TaskHttpDataSource::TargetFor(QuarvelTask task, int32_t file) {
    TorrentTask::StreamFile entry;
    // The task and file are checked first, so a bad pair never gets a token.
    bool known = WithTorrentTask(task, [&](TorrentTask* t) { return t != nullptr && t->GetStreamFile(file, entry); });
    if (!known) return {};
    std::string token;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // There is one token per task, shared by all its files. Both maps are filled together so
        // each can be looked up from the other side.
        auto it = m_mapTaskTokens.find(task);
        if (it != m_mapTaskTokens.end()) {
            token = it->second;
        } else {
            unsigned char random[16];
            // If the random source fails, the result is empty and nothing is stored.
            if (RAND_bytes(random, sizeof(random)) != 1) return {};
            token = LowerHex(std::string_view(reinterpret_cast<const char*>(random), sizeof(random)));
            m_mapTokens[token] = task;
            m_mapTaskTokens[task] = token;
        }
    }
    std::string extension = UrlExtension(entry.m_strPath);
    // With path "video.mp4" and file 2 this gives "/<token>.mp4?fi=2".
    return "/" + token + (extension.empty() ? "" : "." + extension) + "?fi=" + std::to_string(file);
}

bool TaskHttpDataSource::ParseTarget(const std::string& target, std::string& token, int32_t& file) {
    std::string_view rest(target);
    if (!rest.starts_with('/')) return false;
    rest.remove_prefix(1);
    size_t length = 0;
    while (length < rest.size() && IsHex(rest[length])) ++length;
    // The token must be exactly 32 hex characters. Whatever follows it, such as ".mp4", is
    // skipped, since only the '?' is looked for.
    if (length != 32) return false;
    token.assign(rest.substr(0, 32));
    size_t query = rest.find('?');
    if (query == std::string_view::npos) return false;
    // "fi" among the query's parameters, a decimal number.
    std::string_view parameters = rest.substr(query + 1);
    while (!parameters.empty()) {
        size_t amp = parameters.find('&');
        std::string_view parameter = parameters.substr(0, amp);
        parameters = amp == std::string_view::npos ? std::string_view() : parameters.substr(amp + 1);
        // Other parameters are skipped, and the first "fi" decides. "fi=" or "fi=2x" fails.
        if (!parameter.starts_with("fi=")) continue;
        std::string_view digits = parameter.substr(3);
        // At most 9 digits keeps the value below 10^9, inside int32_t.
        if (digits.empty() || digits.size() > 9) return false;
        int32_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        file = value;
        return true;
    }
    return false;
}

uint64_t TaskHttpDataSource::Open(const std::string& target, uint64_t start) {
    std::string token;
    int32_t file = -1;
    if (!ParseTarget(target, token, file)) return 0;
    QuarvelTask task;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapTokens.find(token);
        if (it == m_mapTokens.end()) return 0;
        task = it->second;
    }
    Record record;
    record.m_hTask = task;
    bool opened = false;
    // The stream is opened on the engine thread, waited for without the
    // facade lock; the task cannot go before the call queued under it.
    std::future<void> done;
    {
        ScopedLock lock(Engine::Lock());
        Engine* engine = Engine::Existing();
        auto* t = engine != nullptr ? dynamic_cast<TorrentTask*>(engine->FindTask(task)) : nullptr;
        TorrentTask::StreamFile entry;
        if (t == nullptr || !t->GetStreamFile(file, entry)) return 0;
        record.m_nBase = entry.m_nBase;
        record.m_nSize = entry.m_nSize;
        record.m_strTag = t->InfoHashText() + "-" + std::to_string(file);
        // At or past the end no stream is opened, but the record is still stored, so GetSize can
        // answer.
        if (start >= static_cast<uint64_t>(entry.m_nSize)) {
            opened = true;  // only the size can be asked
        } else {
            int64_t absolute = entry.m_nBase + static_cast<int64_t>(start);
            // record and opened are captured by reference, which is why done is waited on before
            // either is read or moved.
            done = engine->QueueOnEngine([t, absolute, &record, &opened] {
                record.m_nStream = t->StreamOpen(absolute, kWindow);
                opened = record.m_nStream != 0;
            });
        }
    }
    if (done.valid()) done.wait();
    if (!opened) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A handle is used up only on success; 0 means failure.
    uint64_t handle = m_nNextHandle++;
    m_mapRecords.emplace(handle, std::move(record));
    return handle;
}

int64_t TaskHttpDataSource::GetSize(uint64_t handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapRecords.find(handle);
    return it == m_mapRecords.end() ? -1 : it->second.m_nSize;
}

int32_t TaskHttpDataSource::Read(uint64_t handle, int64_t offset, void* buffer, int32_t capacity) {
    // The record is copied under m_mutex so the facade lock is taken without it. The offset is
    // relative to the file, and m_nBase turns it into a position in the task. The result is -3 for
    // an unknown handle or a record without a stream, -2 for a vanished task, and otherwise
    // StreamRead's value.
    Record record;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapRecords.find(handle);
        if (it == m_mapRecords.end()) return -3;
        record = it->second;
    }
    if (record.m_nStream == 0) return -3;
    return WithTorrentTask(record.m_hTask, [&](TorrentTask* t) {
        if (t == nullptr) return -2;  // the task is gone
        return t->StreamRead(record.m_nStream, record.m_nBase + offset, buffer, capacity);
    });
}

std::string TaskHttpDataSource::GetETag(uint64_t handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapRecords.find(handle);
    return it == m_mapRecords.end() ? std::string() : it->second.m_strTag;
}

void TaskHttpDataSource::Close(uint64_t handle) {
    Record record;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapRecords.find(handle);
        if (it == m_mapRecords.end()) return;
        // The record leaves the map before the stream is released, so a Read racing this Close
        // gets -3.
        record = std::move(it->second);
        m_mapRecords.erase(it);
    }
    if (record.m_nStream == 0) return;
    WithTorrentTask(record.m_hTask, [&](TorrentTask* t) {
        if (t != nullptr) t->StreamRelease(record.m_nStream);
        return 0;
    });
}

// Callers read this count, then pass it to WaitChange to sleep until new data arrives or the
// timeout ends.
uint64_t TaskHttpDataSource::ChangeCount() { return StreamDataSignal::Instance().Generation(); }

void TaskHttpDataSource::WaitChange(uint64_t seen, int32_t timeoutMs) {
    StreamDataSignal::Instance().WaitChange(seen, std::chrono::milliseconds(timeoutMs));
}

// ---- the service ----

StreamService& StreamService::Instance() {
    static StreamService* service = new StreamService;  // its threads may outlive static destruction order
    return *service;
}

uint16_t StreamService::Start(uint16_t port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The server is built once and reused across Stop and Start. The port returned is whatever its
    // Start reports.
    if (!m_pServer) m_pServer = std::make_unique<StreamingServer>(&m_source);
    return m_pServer->Start(port);
}

void StreamService::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pServer) m_pServer->Stop();
}

std::string StreamService::UrlFor(QuarvelTask task, int32_t file) {
    uint16_t port;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With no running server there is no URL.
        if (!m_pServer || !m_pServer->IsRunning()) return {};
        port = m_pServer->Port();
    }
    std::string target = m_source.TargetFor(task, file);
    if (target.empty()) return {};
    // The URL always points at the loopback address.
    return "http://127.0.0.1:" + std::to_string(port) + target;
}

}  // namespace quarvel
