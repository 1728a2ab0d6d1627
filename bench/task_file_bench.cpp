// Task file figures for a large list: the time of one Save on the
// user-interface thread (serialise, compare, queue), the first one after the
// list was loaded, the same Save when nothing changed (what every timer tick
// pays), the background write, one Load, and the file's size (goal: one Save
// under 50 ms for 10,000 tasks).
// Usage: task_file_bench [tasks] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "model/app_folders.h"
#include "model/tasks_manager.h"
#include "model/text_convert.h"

using namespace pellago;

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    std::vector<double> samples;
    void Add(double ms) { samples.push_back(ms); }
    void Print(const char* name) {
        std::sort(samples.begin(), samples.end());
        std::printf("%-26s min %8.2f ms   median %8.2f ms   max %8.2f ms\n", name, samples.front(),
                    samples[samples.size() / 2], samples.back());
    }
};

// A list as a heavy user might have it: mostly URL tasks with resume
// records, one in ten a torrent with a few dozen files.
void Fill(TasksManager& manager, int count) {
    std::mt19937 random(7);
    std::string resume(256, '\0');
    for (int i = 0; i < count; ++i) {
        for (char& c : resume) c = static_cast<char>(random());
        std::u16string n = DecimalU16(i);
        if (i % 10 == 9) {
            BTTaskCreateParameter p;
            p.m_strSource = u"/home/user/.config/Pellago/Torrent/" + n + u".torrent";
            p.m_strSaveFolder = u"/home/user/Downloads";
            p.m_strName = u"Some Album \u266b " + n;
            for (int f = 0; f < 40; ++f) {
                p.m_setSelectedFiles.insert(f);
                p.m_deqFileSizes.push_back(int64_t{1} << 24);
            }
            auto* task = manager.AddBittorrentTask(p, nullptr);
            task->m_downloadInfo.m_strResumeData = resume;
            task->m_nState = 5;
        } else {
            UrlTaskCreateParameter p;
            p.m_strUrl = u"https://downloads.example.org/releases/2024/package-" + n + u"-x86_64.tar.xz";
            p.m_strSaveFolder = u"/home/user/Downloads";
            p.m_strReferer = u"https://example.org/download";
            auto* task = manager.AddUrlTask(p);
            task->m_downloadInfo.m_strEngineFileName = u"package-" + n + u"-x86_64.tar.xz";
            task->m_downloadInfo.m_strTempFilePath = u"/home/user/Downloads/package-" + n + u"-x86_64.tar.xz.tmp";
            task->m_downloadInfo.m_strResumeData = resume;
            task->m_downloadInfo.m_nTotalSize = 734003200;
            task->m_downloadInfo.m_nDownloaded = 12345678 + i;
            task->m_nState = i % 3 == 0 ? 3 : 5;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;

    std::string pattern = (std::filesystem::temp_directory_path() / "pellago-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const std::filesystem::path root = pattern;
    AppFolders folders(root / "bin" / "pellago", root / "config", root / "dl");
    folders.CreateFolders();

    {
        TasksManager manager(folders);
        Fill(manager, count);
        manager.Save();
        manager.FileWriter().Stop();
    }
    // As at start-up: the list comes from the file, then the timer saves.
    Figures save, unchanged, write, load;
    double firstSave = 0;
    {
        TasksManager manager(folders);
        manager.Load();
        manager.FileWriter().Start();
        auto* first = static_cast<CUrlTask*>(manager.GetAllTasks().front());
        for (int r = 0; r <= rounds; ++r) {
            first->m_downloadInfo.m_nDownloaded += 1;  // a progress tick
            auto t0 = Clock::now();
            manager.Save();
            auto t1 = Clock::now();
            manager.FileWriter().Flush();
            auto t2 = Clock::now();
            manager.Save();
            auto t3 = Clock::now();
            if (r == 0) {
                firstSave = Millis(t1 - t0);
                continue;
            }
            save.Add(Millis(t1 - t0));
            write.Add(Millis(t2 - t1));
            unchanged.Add(Millis(t3 - t2));
        }
    }
    for (int r = 0; r < rounds; ++r) {
        TasksManager manager(folders);
        auto t0 = Clock::now();
        bool ok = manager.Load();
        auto t1 = Clock::now();
        if (!ok || manager.GetAllTasks().size() != static_cast<size_t>(count)) {
            std::fprintf(stderr, "load failed\n");
            return 1;
        }
        load.Add(Millis(t1 - t0));
    }

    std::printf("%d tasks, %d rounds, file %ju bytes (backup the same)\n", count, rounds,
                static_cast<uintmax_t>(std::filesystem::file_size(folders.TaskFile())));
    std::printf("%-26s %8.2f ms\n", "first Save after Load", firstSave);
    save.Print("Save (changed)");
    unchanged.Print("Save (unchanged)");
    write.Print("write, writer thread");
    load.Print("Load");
    std::filesystem::remove_all(root);
    return 0;
}
