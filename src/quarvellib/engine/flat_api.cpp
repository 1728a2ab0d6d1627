// The flat interface: every function checks its handle under the facade
// lock, then reads a value the task copied under its own lock or hands the
// work to the engine thread. Nothing here touches protocol state directly.
#include "quarvel.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>

#include "engine/engine.h"
#include "engine/stream_service.h"
#include "bittorrent/sha1.h"
#include "bittorrent/peer_listener.h"
#include "bittorrent/swarm_manager.h"
#include "bittorrent/torrent_metainfo.h"
#include "bittorrent/torrent_task.h"
#include "url/url_task.h"
#include "dht/dht_service.h"
#include "core/content_hash.h"
#include "core/engine_settings.h"
#include "core/error_codes.h"
#include "text/text.h"
#include "net/network_settings.h"

using namespace quarvel;

namespace {

// Serialises EngineInitialize and EngineShutdown against each other; the
// facade lock cannot, because Shutdown must drop it to join the reaper.
std::mutex g_lifecycle;

// Converts a caller's UTF-16 argument of `length` units to the UTF-8 the engine stores.
std::string Utf8(const char16_t* text, int32_t length) { return Utf16ToUtf8PerUnit(WideArg(text, length)); }

// Runs fn(task) under the facade lock when the handle is a live task,
// otherwise answers `invalid`.
template <class R, class F>
R WithTask(QuarvelTask handle, R invalid, F fn) {
    ScopedLock lock(Engine::Lock());
    Task* task = Engine::Get().FindTask(handle);
    if (task == nullptr) return invalid;
    return fn(task);
}

// Same lookup without a result: an unknown handle does nothing, and fn runs on the caller's thread
// under the facade lock.
template <class F>
void WithTask(QuarvelTask handle, F fn) {
    ScopedLock lock(Engine::Lock());
    if (Task* task = Engine::Get().FindTask(handle)) fn(task);
}

// Runs fn on a registered data source under the facade lock; an unknown handle does nothing.
template <class F>
void WithSource(QuarvelDataSource handle, F fn) {
    ScopedLock lock(Engine::Lock());
    if (UrlDataSource* source = Engine::Get().FindDataSource(handle)) fn(source);
}

// Runs fn(info) under the facade lock when the handle is a live torrent
// info, otherwise answers `invalid`.
template <class R, class F>
R WithInfo(QuarvelTorrentInfo handle, R invalid, F fn) {
    ScopedLock lock(Engine::Lock());
    TorrentMetainfo* info = Engine::Get().FindTorrentInfo(handle);
    if (info == nullptr) return invalid;
    return fn(*info);
}

// The code of the calling thread's last failed TorrentInfoLoad.
thread_local int32_t t_nTorrentInfoError = 0;

// A file's path inside the torrent's folder, without the leading "/".
std::u16string_view RelativePath(const TorrentMetainfo& info, size_t index) {
    // "/dir/a.bin" becomes "dir/a.bin"; a path without the leading slash is answered unchanged.
    std::u16string_view path = info.FilePath(index);
    if (!path.empty() && path.front() == u'/') path.remove_prefix(1);
    return path;
}

// Runs fn on the engine thread and waits for it, without the facade lock:
// `prepare` is called under the lock, and answers the closure to queue (or
// an empty one for nothing to do). A thread stuck on a slow disk must not
// hold up every other flat call through the lock.
template <class P>
void OnEngine(P prepare) {
    std::future<void> done;
    {
        ScopedLock lock(Engine::Lock());
        std::function<void()> fn = prepare(Engine::Get());
        // With nothing to run, no closure is queued and the caller's result variables keep their
        // initial values.
        if (!fn) return;
        done = Engine::Get().QueueOnEngine(std::move(fn));
    }
    // The wait happens after the lock scope ends. A closure dropped because the thread ended
    // leaves a broken promise, which still ends the wait.
    done.wait();
}

template <class F>
void WithSettings(F fn) {
    // The prepare step always answers fn, so settings apply even before EngineInitialize;
    // QueueOnEngine then runs fn at once on this thread.
    OnEngine([&](Engine&) { return std::function<void()>(fn); });
}

// Runs fn(DHT service) on the engine thread; nothing without a started engine.
template <class F>
void OnDht(F fn) {
    OnEngine([&](Engine& engine) -> std::function<void()> {
        // With no started engine or no DHT service, nothing runs and the caller's default answer
        // stands.
        if (!engine.IsStarted() || engine.Dht() == nullptr) return {};
        // fn is captured by reference; that holds because OnEngine waits for the closure before
        // OnDht returns.
        return [&fn, dht = engine.Dht()] { fn(*dht); };
    });
}

}  // namespace

// Runs fn(torrent task) under the facade lock when the handle is a live
// torrent task, otherwise answers `invalid`.
template <class R, class F>
R WithTorrentTask(QuarvelTask handle, R invalid, F fn) {
    ScopedLock lock(Engine::Lock());
    // dynamic_cast answers null for a task of another kind, so that case gets `invalid` like an
    // unknown handle.
    auto* task = dynamic_cast<TorrentTask*>(Engine::Get().FindTask(handle));
    if (task == nullptr) return invalid;
    return fn(task);
}

// Runs fn(URL task) under the facade lock when the handle is a live URL
// task, otherwise answers `invalid`.
template <class R, class F>
R WithUrlTask(QuarvelTask handle, R invalid, F fn) {
    ScopedLock lock(Engine::Lock());
    auto* task = dynamic_cast<UrlTask*>(Engine::Get().FindTask(handle));
    if (task == nullptr) return invalid;
    return fn(task);
}

extern "C" {

// ---- engine-wide ----

int32_t EngineInitialize(void) {
    // Held across the whole call so that EngineShutdown cannot destroy the facade between the
    // lookup and Initialize.
    std::lock_guard<std::mutex> life(g_lifecycle);
    Engine* engine;
    {
        ScopedLock lock(Engine::Lock());
        engine = &Engine::Get();
    }
    // Initialize takes the facade lock itself, so it is called after the lookup scope has closed.
    return engine->Initialize();
}

void EngineShutdown(void) {
    std::lock_guard<std::mutex> life(g_lifecycle);
    Engine* engine;
    {
        ScopedLock lock(Engine::Lock());
        // Existing rather than Get, so a shutdown without an engine creates none.
        engine = Engine::Existing();
    }
    if (engine == nullptr) return;
    // Its threads read through the facade: stopped before it, without its lock.
    StreamService::Instance().Stop();
    engine->Shutdown();
    // After this the next flat call builds a new facade through Engine::Get.
    Engine::Destroy();
}

int32_t EngineGetErrorText(int32_t code, char16_t* buffer, int32_t capacity) {
    return CopyOut(FormatErrorText(code), buffer, capacity);
}

void EngineStopAllTasks(void) {
    // Runs on the caller's thread under the facade lock and creates no facade when none exists.
    ScopedLock lock(Engine::Lock());
    if (Engine* engine = Engine::Existing()) engine->StopAllTasks();
}

// ---- data sources ----

QuarvelDataSource DataSourceCreate(const char16_t* url, int32_t length) {
    ScopedLock lock(Engine::Lock());
    // Engine::Get creates the facade on first use. CreateDataSource does not check for a started
    // engine, so sources can be made before EngineInitialize.
    return Engine::Get().CreateDataSource(Utf8(url, length));
}

void DataSourceDelete(QuarvelDataSource source) {
    ScopedLock lock(Engine::Lock());
    Engine::Get().DeleteDataSource(source);
}

void DataSourceSetUserName(QuarvelDataSource source, const char16_t* text, int32_t length) {
    WithSource(source, [&](UrlDataSource* s) { s->m_strUserName = Utf8(text, length); });
}

void DataSourceSetPassword(QuarvelDataSource source, const char16_t* text, int32_t length) {
    WithSource(source, [&](UrlDataSource* s) { s->m_strPassword = Utf8(text, length); });
}

void DataSourceSetReferer(QuarvelDataSource source, const char16_t* text, int32_t length) {
    WithSource(source, [&](UrlDataSource* s) { s->m_strReferer = Utf8(text, length); });
}

void DataSourceSetCookie(QuarvelDataSource source, const char16_t* text, int32_t length) {
    WithSource(source, [&](UrlDataSource* s) { s->m_strCookie = Utf8(text, length); });
}

void DataSourceSetPostData(QuarvelDataSource source, const char* data, int32_t length) {
    // The bytes are stored as given, with no UTF-16 conversion.
    WithSource(source, [&](UrlDataSource* s) { s->m_strPostData = std::string(ByteArg(data, length)); });
}

void DataSourceSetMethod(QuarvelDataSource source, int32_t method) {
    WithSource(source, [&](UrlDataSource* s) { s->m_nMethod = method; });
}

void DataSourceSetHeader(QuarvelDataSource source, const char* name, int32_t nameLength, const char* value,
                         int32_t valueLength) {
    WithSource(source, [&](UrlDataSource* s) {
        // An empty name is ignored. A name set twice keeps the later value, because the map
        // assignment replaces it.
        std::string key(ByteArg(name, nameLength));
        if (!key.empty()) s->m_mapHeaders[key] = std::string(ByteArg(value, valueLength));
    });
}

// ---- tasks ----

QuarvelTask TaskCreate(QuarvelDataSource source) {
    ScopedLock lock(Engine::Lock());
    Engine& engine = Engine::Get();
    // Checked before the source lookup so that no task is built on a stopped engine; a source
    // handle that is not registered also answers null.
    if (!engine.IsStarted()) return nullptr;
    UrlDataSource* s = engine.FindDataSource(source);
    if (s == nullptr) return nullptr;
    return engine.CreateTask(*s);
}

QuarvelTask TaskCreateFromTorrent(const char16_t* path, int32_t length) {
    // The path is converted before the lock is taken, keeping that work out of the locked section.
    std::string file = Utf16ToUtf8Path(WideArg(path, length));
    ScopedLock lock(Engine::Lock());
    return Engine::Get().CreateTorrentTask(file);
}

void TaskDelete(QuarvelTask task) {
    ScopedLock lock(Engine::Lock());
    // The handle leaves the registry at once, so later calls with it answer their invalid values.
    // The task itself is destroyed later on the engine thread, once the reaper finds it idle.
    Engine::Get().DeleteTask(task);
}

void TaskStart(QuarvelTask task) {
    // Start runs on the caller's thread under the facade lock, not on the engine thread.
    WithTask(task, [](Task* t) { t->Start(); });
}

void TaskStop(QuarvelTask task) {
    WithTask(task, [](Task* t) { t->Stop(false); });
}

int32_t TaskAddDataSource(QuarvelTask task, QuarvelDataSource source) {
    // Stays -1 when the task or the source is not registered.
    int32_t index = -1;
    OnEngine([&](Engine& engine) -> std::function<void()> {
        Task* t = engine.FindTask(task);
        UrlDataSource* s = engine.FindDataSource(source);
        if (t == nullptr || s == nullptr) return {};
        // The source is copied under the lock, so the closure does not read a registered source
        // that DataSourceDelete may remove meanwhile.
        return [&index, t, copy = *s] { index = t->AddDataSource(copy); };
    });
    return index;
}

int32_t TaskGetState(QuarvelTask task) {
    // An unregistered handle answers QUARVEL_TASK_STARTING, not an error code.
    return WithTask(task, int32_t{QUARVEL_TASK_STARTING}, [](Task* t) { return VisibleState(t->GetState()); });
}

int32_t TaskWaitIdle(const QuarvelTask* tasks, int32_t count, int32_t timeoutMs) {
    // A negative timeout is clamped to 0: -5 gives a deadline of now, so the call checks once and
    // returns.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    TaskStateSignal& signal = TaskStateSignal::Instance();
    for (;;) {
        // The generation is read before the states: a change after it wakes the wait.
        uint64_t seen = signal.Generation();
        int32_t busy = 0;
        bool onEngineThread = false;
        {
            ScopedLock lock(Engine::Lock());
            Engine* engine = Engine::Existing();
            // Checked under the lock, together with the task states, in the same pass.
            onEngineThread = engine != nullptr && engine->EngineThread() != nullptr &&
                             engine->EngineThread()->IsCurrentThread();
            // A null array or a count of 0 or less gives busy 0, and the call returns at once.
            for (int32_t i = 0; engine != nullptr && tasks != nullptr && i < count; ++i) {
                Task* task = engine->FindTask(tasks[i]);
                // An unregistered handle counts as idle, so a deleted task never keeps the wait
                // going.
                if (task != nullptr && !task->IsIdle()) ++busy;
            }
        }
        // Waiting there would hold up the very thread that makes them idle.
        if (busy == 0 || onEngineThread || !signal.WaitChange(seen, deadline)) return busy;
    }
}

int32_t TaskWaitStateChange(QuarvelTask task, int32_t state, int32_t timeoutMs) {
    // Waits while the task's state equals `state`. It answers the first different state, or the
    // current one once WaitChange answers false.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    TaskStateSignal& signal = TaskStateSignal::Instance();
    for (;;) {
        uint64_t seen = signal.Generation();  // before the state, as in TaskWaitIdle
        // TaskGetState takes and drops the facade lock on its own, before the engine-thread check
        // below.
        int32_t now = TaskGetState(task);
        bool onEngineThread = false;
        {
            ScopedLock lock(Engine::Lock());
            Engine* engine = Engine::Existing();
            onEngineThread = engine != nullptr && engine->EngineThread() != nullptr &&
                             engine->EngineThread()->IsCurrentThread();
        }
        // On the engine thread it answers at once, because the state could only change through
        // that thread.
        if (now != state || onEngineThread || !signal.WaitChange(seen, deadline)) return now;
    }
}

int32_t TaskGetErrorCode(QuarvelTask task) {
    return WithTask(task, int32_t{kErrorInvalidTask}, [](Task* t) { return t->GetError(); });
}

int32_t TaskGetErrorText(QuarvelTask task, char16_t* buffer, int32_t capacity) {
    std::u16string text;
    {
        ScopedLock lock(Engine::Lock());
        Task* t = Engine::Get().FindTask(task);
        // Answers 0 both for an unknown handle and for a task with no error.
        if (t == nullptr || t->GetError() == 0) return 0;
        text = FormatErrorText(t->GetError());
        if (auto* url = dynamic_cast<UrlTask*>(t)) {
            std::string detail = url->GetErrorDetail();
            // A URL task's detail follows the code's text after ": ", for example "<error text>:
            // <detail>".
            if (!detail.empty()) text += u": " + Utf8ToUtf16(detail);
        }
    }
    // Copied out after the lock is dropped, because the text is a local copy.
    return CopyOut(text, buffer, capacity);
}

int64_t TaskGetTotalSize(QuarvelTask task) {
    // -1 for an unknown handle; the speed, block-size and limit getters below answer 0 or -1 in
    // the same way.
    return WithTask(task, int64_t{-1}, [](Task* t) { return t->GetTotalSize(); });
}

int64_t TaskGetDownloadedSize(QuarvelTask task) {
    return WithTask(task, int64_t{-1}, [](Task* t) { return t->GetDownloadedSize(); });
}

int64_t TaskGetDownloadSpeed(QuarvelTask task) {
    return WithTask(task, int64_t{0}, [](Task* t) { return t->GetDownloadSpeed(); });
}

int64_t TaskGetBlockSize(QuarvelTask task) {
    return WithTask(task, int64_t{0}, [](Task* t) { return t->GetBlockSize(); });
}

int32_t TaskGetBitfield(QuarvelTask task, char* buffer, int32_t capacity) {
    // CopyOut receives the caller's buffer and capacity; an unknown handle answers 0.
    return WithTask(task, int32_t{0}, [&](Task* t) { return CopyOut(t->GetBitfield(), buffer, capacity); });
}

int32_t TaskGetResumeData(QuarvelTask task, char* buffer, int32_t capacity) {
    return WithTask(task, int32_t{0}, [&](Task* t) { return CopyOut(t->GetResumeData(), buffer, capacity); });
}

int32_t TaskSetResumeData(QuarvelTask task, const char* data, int32_t length) {
    // The resume data is copied into a string before the task sees it; an unknown handle answers
    // kErrorInvalidTask.
    return WithTask(task, int32_t{kErrorInvalidTask},
                    [&](Task* t) { return t->SetResumeData(std::string(ByteArg(data, length))); });
}

int32_t TaskGetPeersJson(QuarvelTask task, char* buffer, int32_t capacity) {
    return WithTask(task, int32_t{0}, [&](Task* t) { return CopyOut(t->GetPeersJson(), buffer, capacity); });
}

int32_t TaskGetFileName(QuarvelTask task, char16_t* buffer, int32_t capacity) {
    return WithTask(task, int32_t{0}, [&](Task* t) { return CopyOut(t->GetFileName(), buffer, capacity); });
}

int32_t TaskGetTempFilePath(QuarvelTask task, char16_t* buffer, int32_t capacity) {
    return WithTask(task, int32_t{0}, [&](Task* t) { return CopyOut(t->GetTempFilePath(), buffer, capacity); });
}

int32_t TaskSetChecksum(QuarvelTask task, const char* text, int32_t length) {
    // Only a URL task accepts a checksum; a torrent task answers kErrorInvalidTask, as an unknown
    // handle does.
    return WithUrlTask(task, int32_t{kErrorInvalidTask},
                       [&](UrlTask* t) { return t->SetChecksum(std::string(ByteArg(text, length))); });
}

// The limiters lock on their own: a new figure is set from the caller's
// thread, and the task's streams meet it at their next take.
int32_t TaskSetDownloadLimit(QuarvelTask task, int64_t bytesPerSecond) {
    // The comma expression drops the setter's result and answers 0 for a registered task.
    return WithTask(task, int32_t{kErrorInvalidTask}, [&](Task* t) { return t->SetDownloadLimit(bytesPerSecond), 0; });
}

int32_t TaskSetUploadLimit(QuarvelTask task, int64_t bytesPerSecond) {
    return WithTask(task, int32_t{kErrorInvalidTask}, [&](Task* t) { return t->SetUploadLimit(bytesPerSecond), 0; });
}

int64_t TaskGetDownloadLimit(QuarvelTask task) {
    return WithTask(task, int64_t{-1}, [](Task* t) { return t->GetDownloadLimit(); });
}

int64_t TaskGetUploadLimit(QuarvelTask task) {
    return WithTask(task, int64_t{-1}, [](Task* t) { return t->GetUploadLimit(); });
}

void TaskSetMaxConnections(QuarvelTask task, int32_t count) {
    WithTask(task, [&](Task* t) { t->SetMaxConnections(count); });
}

void TaskSetFileName(QuarvelTask task, const char16_t* name, int32_t length) {
    WithTask(task, [&](Task* t) { t->SetFileName(std::u16string(WideArg(name, length))); });
}

void TaskSetSaveDirectory(QuarvelTask task, const char16_t* directory, int32_t length) {
    WithTask(task, [&](Task* t) { t->SetSaveDirectory(std::u16string(WideArg(directory, length))); });
}

// ---- BitTorrent tasks and torrent files ----

int32_t TaskAddBtDataSource(QuarvelTask task, QuarvelDataSource source) {
    int32_t index = -1;
    OnEngine([&](Engine& engine) -> std::function<void()> {
        // A handle that is not a torrent task is treated like an unknown one, and the call answers
        // -1.
        auto* t = dynamic_cast<TorrentTask*>(engine.FindTask(task));
        UrlDataSource* s = engine.FindDataSource(source);
        if (t == nullptr || s == nullptr) return {};
        return [&index, t, copy = *s] { index = t->AddBtDataSource(copy); };
    });
    return index;
}

int64_t TaskGetFileDownloadedSize(QuarvelTask task, int32_t fileIndex) {
    return WithTorrentTask(task, int64_t{-1}, [&](TorrentTask* t) { return t->GetFileDownloadedSize(fileIndex); });
}

int32_t TaskGetCheckProgress(QuarvelTask task) {
    {
        ScopedLock lock(Engine::Lock());
        // A URL task answers under this first lock; otherwise the task is looked up again as a
        // torrent task.
        if (auto* url = dynamic_cast<UrlTask*>(Engine::Get().FindTask(task))) return url->GetCheckPermille();
    }
    // -1 when the handle is neither a URL task nor a torrent task.
    return WithTorrentTask(task, int32_t{-1}, [](TorrentTask* t) { return t->GetCheckPermille(); });
}

int32_t TaskGetBtName(QuarvelTask task, char16_t* buffer, int32_t capacity) {
    return WithTorrentTask(task, int32_t{0}, [&](TorrentTask* t) { return CopyOut(t->GetBtName(), buffer, capacity); });
}

void TaskClearFileSelection(QuarvelTask task) {
    // WithTorrentTask needs a result type, so the lambda answers 0 and the call drops it.
    WithTorrentTask(task, 0, [](TorrentTask* t) { return t->ClearFileSelection(), 0; });
}

void TaskSelectFile(QuarvelTask task, int32_t fileIndex, int32_t selected) {
    WithTorrentTask(task, 0, [&](TorrentTask* t) { return t->SelectFile(fileIndex, selected != 0), 0; });
}

void TaskSetBtDirectory(QuarvelTask task, const char16_t* directory, int32_t length) {
    WithTorrentTask(task, 0, [&](TorrentTask* t) { return t->SetBtDirectory(std::u16string(WideArg(directory, length))), 0; });
}

void TaskSetBtOption(QuarvelTask task, int32_t option) {
    // Goes through WithTask, so any kind of task receives the option.
    WithTask(task, [&](Task* t) { t->SetOption(option); });
}

QuarvelTorrentInfo TorrentInfoLoad(const char16_t* path, int32_t length) {
    // Read and parsed without the facade lock: a large file must not hold
    // up every other call.
    auto info = std::make_unique<TorrentMetainfo>();
    if (!info->Load(Utf16ToUtf8Path(WideArg(path, length)))) {
        // The code is kept per calling thread, so threads loading at the same time do not see each
        // other's errors.
        t_nTorrentInfoError = info->GetError();
        return nullptr;
    }
    t_nTorrentInfoError = 0;
    // Only registering the loaded file takes the facade lock.
    ScopedLock lock(Engine::Lock());
    return Engine::Get().AddTorrentInfo(std::move(info));
}

int32_t TorrentInfoGetLastError(void) { return t_nTorrentInfoError; }

void TorrentInfoDelete(QuarvelTorrentInfo info) {
    ScopedLock lock(Engine::Lock());
    Engine::Get().DeleteTorrentInfo(info);
}

int32_t TorrentInfoGetFileCount(QuarvelTorrentInfo info) {
    // An unknown handle answers 0, as a torrent with no files would.
    return WithInfo(info, int32_t{0}, [](TorrentMetainfo& i) { return static_cast<int32_t>(i.FileCount()); });
}

int32_t TorrentInfoGetFilePath(QuarvelTorrentInfo info, int32_t index, char16_t* buffer, int32_t capacity) {
    return WithInfo(info, int32_t{0}, [&](TorrentMetainfo& i) {
        // An out-of-range index answers 0, like an unknown handle.
        if (index < 0 || static_cast<size_t>(index) >= i.FileCount()) return 0;
        return CopyOut(RelativePath(i, static_cast<size_t>(index)), buffer, capacity);
    });
}

int32_t TorrentInfoGetFileName(QuarvelTorrentInfo info, int32_t index, char16_t* buffer, int32_t capacity) {
    return WithInfo(info, int32_t{0}, [&](TorrentMetainfo& i) {
        if (index < 0 || static_cast<size_t>(index) >= i.FileCount()) return 0;
        std::u16string_view path = RelativePath(i, static_cast<size_t>(index));
        // "dir/sub/a.txt" gives "a.txt"; a path without "/" is answered whole.
        size_t slash = path.rfind(u'/');
        return CopyOut(slash == std::u16string_view::npos ? path : path.substr(slash + 1), buffer, capacity);
    });
}

int64_t TorrentInfoGetFileSize(QuarvelTorrentInfo info, int32_t index) {
    return WithInfo(info, int64_t{-1}, [&](TorrentMetainfo& i) {
        // -1 marks both an unknown handle and an out-of-range index.
        if (index < 0 || static_cast<size_t>(index) >= i.FileCount()) return int64_t{-1};
        return i.FileLength(static_cast<size_t>(index));
    });
}

int64_t TorrentInfoGetTotalSize(QuarvelTorrentInfo info) {
    return WithInfo(info, int64_t{-1}, [](TorrentMetainfo& i) { return i.TotalLength(); });
}

int32_t TorrentInfoGetInfoHash(QuarvelTorrentInfo info, char* buffer, int32_t capacity) {
    // The info hash is copied out as lower-case hex.
    return WithInfo(info, int32_t{0},
                    [&](TorrentMetainfo& i) { return CopyOut(LowerHex(i.InfoHash()), buffer, capacity); });
}

int32_t TorrentInfoGetName(QuarvelTorrentInfo info, char16_t* buffer, int32_t capacity) {
    return WithInfo(info, int32_t{0}, [&](TorrentMetainfo& i) { return CopyOut(i.Name(), buffer, capacity); });
}

int64_t TorrentInfoGetPieceSize(QuarvelTorrentInfo info) {
    return WithInfo(info, int64_t{-1}, [](TorrentMetainfo& i) { return i.PieceLength(); });
}

int32_t TorrentInfoIsPrivate(QuarvelTorrentInfo info) {
    return WithInfo(info, int32_t{0}, [](TorrentMetainfo& i) { return i.IsPrivate() ? 1 : 0; });
}

int32_t TorrentInfoGetTrackerCount(QuarvelTorrentInfo info) {
    return WithInfo(info, int32_t{0}, [](TorrentMetainfo& i) { return static_cast<int32_t>(i.Trackers().size()); });
}

int32_t TorrentInfoGetTracker(QuarvelTorrentInfo info, int32_t index, char* buffer, int32_t capacity) {
    return WithInfo(info, int32_t{0}, [&](TorrentMetainfo& i) {
        if (index < 0 || static_cast<size_t>(index) >= i.Trackers().size()) return 0;
        // Trackers are byte strings, copied into a char buffer with no UTF-16 conversion.
        return CopyOut(i.Trackers()[index], buffer, capacity);
    });
}

int32_t TorrentInfoGetWebSeedCount(QuarvelTorrentInfo info) {
    return WithInfo(info, int32_t{0}, [](TorrentMetainfo& i) { return static_cast<int32_t>(i.UrlList().size()); });
}

int32_t TorrentInfoGetWebSeed(QuarvelTorrentInfo info, int32_t index, char* buffer, int32_t capacity) {
    return WithInfo(info, int32_t{0}, [&](TorrentMetainfo& i) {
        if (index < 0 || static_cast<size_t>(index) >= i.UrlList().size()) return 0;
        return CopyOut(i.UrlList()[index], buffer, capacity);
    });
}

// ---- streaming access ----

int32_t TaskStreamOpen(QuarvelTask task, int32_t startLow, int32_t startHigh, int32_t window, int32_t) {
    int32_t stream = 0;
    OnEngine([&](Engine& engine) -> std::function<void()> {
        Task* t = engine.FindTask(task);
        if (t == nullptr) return {};
        // The low half is taken as unsigned. High 1 with low 0 gives 4294967296, and high 0 with
        // low -1 gives 4294967295.
        int64_t start = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(startHigh)) << 32) |
                                             static_cast<uint32_t>(startLow));
        // The last parameter is unnamed and unused. An unknown handle leaves the stream at 0.
        return [&stream, t, start, window] { stream = t->StreamOpen(start, window); };
    });
    return stream;
}

void TaskStreamRelease(QuarvelTask task, int32_t stream) {
    // Runs on the caller's thread under the facade lock; there is no trip to the engine thread.
    WithTask(task, [&](Task* t) { t->StreamRelease(stream); });
}

int32_t TaskStreamRead(QuarvelTask task, int32_t stream, int32_t positionLow, int32_t positionHigh, void* buffer,
                       int32_t capacity) {
    int64_t position =
        static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(positionHigh)) << 32) |
                             static_cast<uint32_t>(positionLow));
    // -2 for an unknown handle; otherwise the task's own answer.
    return WithTask(task, int32_t{-2}, [&](Task* t) { return t->StreamRead(stream, position, buffer, capacity); });
}

int32_t StreamServerStart(uint16_t port) {
    {
        ScopedLock lock(Engine::Lock());
        Engine* engine = Engine::Existing();
        // The engine only has to be started at the time of this check. The stream service starts
        // outside the facade lock.
        if (engine == nullptr || !engine->IsStarted()) return 0;
    }
    return StreamService::Instance().Start(port);
}

void StreamServerStop(void) { StreamService::Instance().Stop(); }

int32_t TaskStreamGetUrl(QuarvelTask task, int32_t fileIndex, char16_t* buffer, int32_t capacity) {
    // Takes no facade lock; the stream service answers for the handle and file index itself.
    std::string url = StreamService::Instance().UrlFor(task, fileIndex);
    return CopyOut(Utf8ToUtf16(url), buffer, capacity);
}

// ---- peer-to-peer services ----
// The NAT services do not exist in this build: each answers its value for
// a service that is absent.

int32_t PeerListenerGetPort(void) {
    int32_t port = 0;
    OnEngine([&](Engine& engine) -> std::function<void()> {
        if (!engine.IsStarted() || engine.Listener() == nullptr) return {};
        // 0 when the listener is not listening; also 0 when the engine is not started, since then
        // nothing runs.
        return [&port, listener = engine.Listener()] { port = listener->IsListening() ? listener->LocalPort() : 0; };
    });
    return port;
}

int32_t PeerListenerStart(uint16_t port) {
    int32_t error = -1;
    OnEngine([&](Engine& engine) -> std::function<void()> {
        if (!engine.IsStarted() || engine.Listener() == nullptr) return {};
        return [&error, port, listener = engine.Listener()] { error = listener->Start(port); };
    });
    // 1 only when Start answered 0; with no started engine, error stays -1 and the call answers 0.
    return error == 0 ? 1 : 0;
}

void PeerListenerStop(void) {
    OnEngine([&](Engine& engine) -> std::function<void()> {
        if (!engine.IsStarted() || engine.Listener() == nullptr) return {};
        return [listener = engine.Listener()] { listener->Stop(); };
    });
}

void PeerListenerSetTransport(int32_t mode) {
    OnEngine([&](Engine& engine) -> std::function<void()> {
        if (!engine.IsStarted() || engine.Listener() == nullptr) return {};
        return [mode, listener = engine.Listener()] { listener->SetTransportMode(mode); };
    });
}

// Always 0, the answer for an absent NAT service.
int32_t NatGetType(void) { return 0; }

int32_t NatGetExternalAddress(char16_t* buffer, int32_t capacity) {
    return CopyOut(std::u16string_view(u"0.0.0.0"), buffer, capacity);
}

// Takes no action; all arguments are ignored.
void RendezvousSetServer(const char16_t*, int32_t, uint16_t) {}
// The DHT: stopped until DhtSetPort starts it.

int32_t DhtIsRunning(void) {
    int32_t running = 0;
    // 0 when the engine is not started or has no DHT service.
    OnDht([&](DhtService& dht) { running = dht.IsRunning() ? 1 : 0; });
    return running;
}

int32_t DhtGetNodeCount(void) {
    {
        ScopedLock lock(Engine::Lock());
        // Engine::Get creates the facade if needed, so a never-initialised library answers
        // kErrorLibraryNotInit here, not -1.
        if (!Engine::Get().IsStarted()) return kErrorLibraryNotInit;
    }
    // Stays -1 when the engine is started but has no DHT service.
    int32_t count = -1;
    OnDht([&](DhtService& dht) { count = dht.NodeCount(); });
    return count;
}

int32_t DhtGetPort(void) {
    // 65535 when the DHT is not running or the engine is not started.
    int32_t port = 65535;
    OnDht([&](DhtService& dht) {
        if (dht.IsRunning()) port = dht.Port();
    });
    return port;
}

// The snapshot is kept under the service's own lock: no trip to the engine thread.
int32_t DhtGetState(char* buffer, int32_t capacity) {
    ScopedLock lock(Engine::Lock());
    Engine* engine = Engine::Existing();
    if (engine == nullptr || !engine->IsStarted() || engine->Dht() == nullptr) return 0;
    // The whole snapshot is copied out under the facade lock, on the caller's thread.
    return CopyOut(engine->Dht()->GetState(), buffer, capacity);
}

void DhtStop(void) {
    OnDht([](DhtService& dht) { dht.Stop(); });
}

int32_t DhtSetPort(uint16_t port) {
    int32_t error = -1;
    // 1 only when Start answered 0; 0 when Start failed or there is no started engine.
    OnDht([&](DhtService& dht) { error = dht.Start(port); });
    return error == 0 ? 1 : 0;
}

void DhtSetState(const char* data, int32_t length) {
    // A null pointer or a length of 0 or less is ignored.
    if (data == nullptr || length <= 0) return;
    std::string snapshot(data, static_cast<size_t>(length));
    ScopedLock lock(Engine::Lock());
    Engine* engine = Engine::Existing();
    // The copy made above is applied under the facade lock on this thread, not on the engine
    // thread.
    if (engine != nullptr && engine->IsStarted() && engine->Dht() != nullptr) engine->Dht()->SetState(snapshot);
}

void DhtSetRouters(const char* text, int32_t length) {
    // A null pointer or a non-positive length passes an empty string to SetRouters; the call is
    // still made.
    std::string routers = text != nullptr && length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
    OnDht([&](DhtService& dht) { dht.SetRouters(routers); });
}

void SwarmManagerStart(void) {
    OnEngine([&](Engine& engine) -> std::function<void()> {
        if (!engine.IsStarted() || engine.Swarm() == nullptr) return {};
        return [swarm = engine.Swarm()] { swarm->Start(); };
    });
}

void SwarmManagerStop(void) {
    OnEngine([&](Engine& engine) -> std::function<void()> {
        if (!engine.IsStarted() || engine.Swarm() == nullptr) return {};
        return [swarm = engine.Swarm()] { swarm->Stop(); };
    });
}
void NatConnectorShutdown(void) {}

// ---- settings ----

void SettingsSetFtpPassword(const char16_t* text, int32_t length) {
    // Converted on the caller's thread before queueing. The closure captures `value` by reference,
    // which holds because WithSettings waits for it.
    std::string value = Utf8(text, length);
    WithSettings([&] { EngineSettings::Instance().SetFtpPassword(value); });
}

void SettingsSetFtpUser(const char16_t* text, int32_t length) {
    std::string value = Utf8(text, length);
    WithSettings([&] { EngineSettings::Instance().SetFtpUser(value); });
}

void SettingsSetUserAgent(const char16_t* text, int32_t length) {
    std::string value = Utf8(text, length);
    WithSettings([&] { EngineSettings::Instance().SetUserAgent(value); });
}

void SettingsSetRetryInterval(int32_t seconds) {
    WithSettings([&] { EngineSettings::Instance().SetRetryInterval(seconds); });
}

void SettingsSetRetryTimes(int32_t times) {
    WithSettings([&] { EngineSettings::Instance().SetRetryTimes(times); });
}

void SettingsSetTimeout(int32_t seconds) {
    WithSettings([&] { EngineSettings::Instance().SetTimeout(seconds); });
}

void SettingsSetWriteCacheSize(int32_t bytes) {
    WithSettings([&] { EngineSettings::Instance().SetWriteCacheSize(bytes); });
}

void SettingsSetMaxDownloadRate(int32_t bytesPerSecond) {
    WithSettings([&] {
        EngineSettings::Instance().SetMaxDownloadRate(bytesPerSecond);
        // Reads the figure back from the engine settings, so the network limit gets the value the
        // settings kept, not the raw argument.
        NetworkSettings::Instance().SetDownloadLimit(EngineSettings::Instance().MaxDownloadRate());
    });
}

void SettingsSetMaxUploadRate(int32_t bytesPerSecond) {
    WithSettings([&] {
        EngineSettings::Instance().SetMaxUploadRate(bytesPerSecond);
        NetworkSettings::Instance().SetUploadLimit(EngineSettings::Instance().MaxUploadRate());
    });
}

void SettingsSetProxy(int32_t type, const char16_t* host, int32_t hostLength, int32_t port) {
    std::string value = Utf8(host, hostLength);
    // The port is narrowed to 16 bits: 70000 becomes 4464.
    WithSettings([&] { NetworkSettings::Instance().SetProxy(type, value, static_cast<uint16_t>(port)); });
}

void SettingsSetProxyLogin(const char16_t* user, int32_t userLength, const char16_t* password,
                           int32_t passwordLength) {
    std::string u = Utf8(user, userLength);
    std::string p = Utf8(password, passwordLength);
    // Both strings are converted first; the closure refers to these locals while WithSettings
    // waits.
    WithSettings([&] { NetworkSettings::Instance().SetProxyLogin(u, p); });
}

void SettingsSetCaFile(const char16_t* path, int32_t length) {
    std::string value = Utf16ToUtf8Path(WideArg(path, length));
    // Uses the path conversion, not the per-unit Utf8 helper used by the other text settings.
    WithSettings([&] { EngineSettings::Instance().SetCaFile(value); });
}

void SettingsSetVerifyPeer(int32_t verify) {
    // Any non-zero value turns verification on.
    WithSettings([&] { EngineSettings::Instance().SetVerifyPeer(verify != 0); });
}

}  // extern "C"
