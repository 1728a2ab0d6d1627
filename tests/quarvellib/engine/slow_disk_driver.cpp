// Drives the flat interface while a preloaded shim (support/sync_gate.c)
// holds fdatasync, for slow_disk_test. Prints one fact per line for the
// test to read.
//   PELLAGO_SYNC_GATE=FOLDER slow_disk_driver URL SAVE_FOLDER
// downloads a file, stops the task once data has arrived, and, while the
// stop's last sync is held, calls a getter and a settings call.
//   PELLAGO_SYNC_GATE=FOLDER slow_disk_driver URL SAVE_FOLDER restart
// downloads from a server that cuts the body and then ignores ranges, so
// the download starts over; the old file's sync is held meanwhile.
//   PELLAGO_SYNC_GATE=FOLDER slow_disk_driver WEB_SEED_URL SAVE_FOLDER torrent-fail TORRENT
// downloads a torrent from a web seed; its batch sync fails (EIO) and the
// files' last sync, as the failed task lets them go, is held.
//   PELLAGO_SYNC_GATE=FOLDER slow_disk_driver URL SAVE_FOLDER shutdown
// stops a download as the first mode does and shuts the engine down while
// the stop's last sync is held: the task goes first, its file still being
// closed, and the shutdown waits for that close.
// In the restart and torrent modes, while held: a settings call, and another task that
// must start and fail on its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "quarvel.h"

namespace {

std::u16string U(const std::string& text) { return std::u16string(text.begin(), text.end()); }

bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Waits, generously, for a condition another thread brings about.
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 2400 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return condition();
}

void Say(const std::string& line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

QuarvelTask MakeTask(const std::string& url, const std::string& folder) {
    std::u16string wideUrl = U(url), wideFolder = U(folder), name = U("slow.bin");
    QuarvelDataSource source = DataSourceCreate(wideUrl.data(), static_cast<int32_t>(wideUrl.size()));
    QuarvelTask task = TaskCreate(source);
    DataSourceDelete(source);
    TaskSetSaveDirectory(task, wideFolder.data(), static_cast<int32_t>(wideFolder.size()));
    TaskSetFileName(task, name.data(), static_cast<int32_t>(name.size()));
    return task;
}

std::string ResumeData(QuarvelTask task) {
    std::string data(static_cast<size_t>(TaskGetResumeData(task, nullptr, 0)), '\0');
    data.resize(static_cast<size_t>(TaskGetResumeData(task, data.data(), static_cast<int32_t>(data.size()))));
    return data;
}

int64_t SetBits(const std::string& bitfield) {
    int64_t count = 0;
    for (unsigned char byte : bitfield) count += __builtin_popcount(byte);
    return count;
}

void Touch(const std::string& path) { std::ofstream(path).flush(); }

// Lets a held sync go on: its open of the FIFO returns once this end is
// open. This end opens only while one waits there, so a driver never
// blocks on a sync that is not (or no longer) held.
void Release(const std::string& gate) {
    // Opened once at most: each open lets one waiting sync through.
    for (int i = 0; i < 2400; ++i) {
        int fd = open((gate + "/release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// While a sync is held: the engine thread still runs a settings call, and
// a task created now still starts and ends.
void ProbeWhileHeld() {
    SettingsSetUserAgent(u"Slow/1", 6);
    Say("settings answered");
    std::u16string url = U("nosuch://127.0.0.1/x");
    QuarvelDataSource source = DataSourceCreate(url.data(), static_cast<int32_t>(url.size()));
    QuarvelTask other = TaskCreate(source);
    DataSourceDelete(source);
    TaskStart(other);
    TaskWaitIdle(&other, 1, 120000);
    Say("other task state " + std::to_string(TaskGetState(other)));
    TaskDelete(other);
}

// Ends a held sync for good: nothing is held or failed from now on.
void LetGo(const std::string& gate) {
    std::remove((gate + "/hold").c_str());
    std::remove((gate + "/fail").c_str());
    if (Exists(gate + "/entered")) Release(gate);
}

int RunRestart(const std::string& gate, const std::string& url, const std::string& folder) {
    SettingsSetRetryInterval(1);
    QuarvelTask task = MakeTask(url, folder);
    TaskStart(task);
    if (!WaitFor([&] { return TaskGetDownloadedSize(task) >= (1 << 20); })) {
        Say("no data arrived");
        return 3;
    }
    // The server cuts the body once it sees this, then answers a range
    // with the whole file: the download starts over from byte zero.
    Touch(gate + "/hold");
    if (!WaitFor([&] { return Exists(gate + "/ranged"); })) {
        Say("no range was asked");
        return 3;
    }
    // What arrived is forgotten at once; the old file's close is held.
    Say(WaitFor([&] { return TaskGetDownloadedSize(task) == 0; }) ? "restart seen" : "restart not seen");
    Say(WaitFor([&] { return Exists(gate + "/entered"); }) ? "sync held" : "no sync was held");
    ProbeWhileHeld();
    LetGo(gate);
    WaitFor([&] { return TaskGetState(task) == QUARVEL_TASK_COMPLETED || TaskGetState(task) == QUARVEL_TASK_ERROR; });
    Say("state at the end " + std::to_string(TaskGetState(task)));
    TaskDelete(task);
    return 0;
}

int RunTorrentFail(const std::string& gate, const std::string& seed, const std::string& folder,
                   const std::string& torrent) {
    std::u16string path = U(torrent), save = U(folder), seedUrl = U(seed);
    QuarvelTask task = TaskCreateFromTorrent(path.data(), static_cast<int32_t>(path.size()));
    TaskSetSaveDirectory(task, save.data(), static_cast<int32_t>(save.size()));
    QuarvelDataSource source = DataSourceCreate(seedUrl.data(), static_cast<int32_t>(seedUrl.size()));
    Say("web seed " + std::to_string(TaskAddBtDataSource(task, source)));
    DataSourceDelete(source);
    Touch(gate + "/hold");
    TaskStart(task);
    // The first batch of verified pieces is synced within seconds.
    if (!WaitFor([&] { return Exists(gate + "/entered"); })) {
        Say("no sync was held");
        return 3;
    }
    // That sync fails; the task fails, and its files' last sync is held.
    Touch(gate + "/fail");
    std::remove((gate + "/entered").c_str());
    Release(gate);
    Say(WaitFor([&] { return Exists(gate + "/entered"); }) ? "sync held" : "no sync was held");
    Say(WaitFor([&] { return TaskGetState(task) == QUARVEL_TASK_ERROR; }) ? "torrent failed" : "torrent not failed");
    ProbeWhileHeld();
    LetGo(gate);
    Say("busy after wait " + std::to_string(TaskWaitIdle(&task, 1, 120000)));
    Say("torrent error " + std::to_string(TaskGetErrorCode(task)));
    TaskDelete(task);
    return 0;
}

// Starts the download, and once data has arrived stops it with syncs held:
// true when the stop's last sync is held now (false having said why not).
bool StartThenHoldTheStop(const std::string& gate, QuarvelTask task) {
    TaskStart(task);
    if (!WaitFor([&] { return TaskGetDownloadedSize(task) >= (1 << 20); })) {
        Say("no data arrived");
        return false;
    }
    Touch(gate + "/hold");
    TaskStop(task);
    if (!WaitFor([&] { return Exists(gate + "/entered"); })) {
        Say("no sync was held");
        return false;
    }
    return true;
}

int RunShutdown(const std::string& gate, const std::string& url, const std::string& folder) {
    QuarvelTask task = MakeTask(url, folder);
    if (!StartThenHoldTheStop(gate, task)) return 3;
    Say("received " + std::to_string(TaskGetDownloadedSize(task)));
    std::thread shutdown([] {
        EngineShutdown();
        Say("shut down");
    });
    // Once the shutdown has taken the task its handle is unknown; it is
    // destroyed on the engine thread right after, while its close is held.
    // (Were the sync let go before that, the close would simply finish
    // first: the outcome to check is the same.)
    WaitFor([&] { return TaskGetState(task) != QUARVEL_TASK_DOWNLOADING; });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Say("task taken");
    LetGo(gate);
    shutdown.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* gateFolder = std::getenv("PELLAGO_SYNC_GATE");
    if (argc < 3 || gateFolder == nullptr) return 2;
    const std::string gate = gateFolder, url = argv[1], folder = argv[2];
    const std::string mode = argc > 3 ? argv[3] : "stop";
    if (EngineInitialize() != 0) return 2;
    if (mode == "shutdown") return RunShutdown(gate, url, folder);
    if (mode != "stop") {
        int status = 2;
        if (mode == "restart") status = RunRestart(gate, url, folder);
        if (mode == "torrent-fail" && argc > 4) status = RunTorrentFail(gate, url, folder, argv[4]);
        EngineShutdown();
        Say("shut down");
        return status;
    }

    // One connection: what arrived is one run from byte 0.
    QuarvelTask task = MakeTask(url, folder);
    if (!StartThenHoldTheStop(gate, task)) return 3;

    // The stop's last sync is held now.
    Say("state while syncing " + std::to_string(TaskGetState(task)));
    SettingsSetUserAgent(u"Slow/1", 6);
    Say("settings answered");

    // The test releases the sync once it has read the line above.
    Say("busy after wait " + std::to_string(TaskWaitIdle(&task, 1, 120000)));
    Say("state after wait " + std::to_string(TaskGetState(task)));
    std::string bitfield(4096, '\0');
    bitfield.resize(static_cast<size_t>(TaskGetBitfield(task, bitfield.data(), 4096)));
    Say("received " + std::to_string(TaskGetDownloadedSize(task)) + " synced " +
        std::to_string(SetBits(bitfield) * TaskGetBlockSize(task)) + " piece " +
        std::to_string(TaskGetBlockSize(task)));

    // The record goes on where the first task stopped, to the whole file.
    std::string record = ResumeData(task);
    TaskDelete(task);
    QuarvelTask resumed = MakeTask(url, folder);
    Say("resume answer " + std::to_string(TaskSetResumeData(resumed, record.data(), static_cast<int32_t>(record.size()))));
    TaskStart(resumed);
    WaitFor([&] {
        int32_t state = TaskGetState(resumed);
        return state == QUARVEL_TASK_COMPLETED || state == QUARVEL_TASK_ERROR;
    });
    Say("resumed state " + std::to_string(TaskGetState(resumed)));
    TaskDelete(resumed);
    EngineShutdown();
    return 0;
}
