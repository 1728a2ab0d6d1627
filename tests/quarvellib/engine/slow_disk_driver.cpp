// Drives the flat interface while a preloaded shim (support/sync_gate.c)
// holds fdatasync, for slow_disk_test: downloads a file, stops the task
// once data has arrived, and, while the stop's last sync is held, calls a
// getter and a settings call. Prints one fact per line for the test to read.
//   PELLAGO_SYNC_GATE=FOLDER slow_disk_driver URL SAVE_FOLDER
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

}  // namespace

int main(int argc, char** argv) {
    const char* gateFolder = std::getenv("PELLAGO_SYNC_GATE");
    if (argc != 3 || gateFolder == nullptr) return 2;
    const std::string gate = gateFolder, url = argv[1], folder = argv[2];
    if (EngineInitialize() != 0) return 2;

    // One connection: what arrived is one run from byte 0.
    QuarvelTask task = MakeTask(url, folder);
    TaskStart(task);
    if (!WaitFor([&] { return TaskGetDownloadedSize(task) >= (1 << 20); })) {
        Say("no data arrived");
        return 3;
    }
    std::ofstream(gate + "/hold").flush();
    TaskStop(task);
    if (!WaitFor([&] { return Exists(gate + "/entered"); })) {
        Say("no sync was held");
        return 3;
    }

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
