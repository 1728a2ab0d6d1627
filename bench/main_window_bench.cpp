// The main window with a large task list: the one-second tick's cost, the
// time from start to the window shown, and the process's RSS.
//   main_window_bench URL [tasks] [running] [ticks]
// URL is a large file on a local server (bench/main_window_bench.sh starts
// nginx); `running` tasks download it, the others are stopped. Runs on
// Qt's offscreen screen; everything the window paints is painted.
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model/app_folders.h"
#include "model/application_option.h"
#include "model/tasks_manager.h"
#include "model/text_convert.h"
#include "ui/language_table.h"
#include "ui/main_frame.h"

using namespace pellago;

namespace {

long RssKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Counts the window's first paint.
class FirstPaint : public QObject {
public:
    bool m_bPainted = false;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) m_bPainted = true;
        return false;
    }
};

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc < 2) {
        std::fprintf(stderr, "usage: main_window_bench URL [tasks] [running] [ticks]\n");
        return 2;
    }
    const std::u16string url = Utf8ToUtf16(argv[1]);
    const int total = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int running = argc > 3 ? std::atoi(argv[3]) : 100;
    const int ticks = argc > 4 ? std::atoi(argv[4]) : 100;

    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("pellago-mwbench-" + std::to_string(::getpid()));
    const std::filesystem::path languages = std::filesystem::path(PELLAGO_SOURCE_DIR) / "src/app/ui/language";
    std::filesystem::create_directories(root / "bin");
    std::filesystem::copy(languages, root / "bin" / "language");
    AppFolders folders(root / "bin" / "pellago", root / "config", root / "dl");
    folders.CreateFolders();

    // The task file of `total` stopped tasks, as a long-used program has.
    {
        TasksManager tasks(folders);
        for (int i = 0; i < total; ++i) {
            UrlTaskCreateParameter parameter;
            parameter.m_strUrl = url + u"?n=" + DecimalU16(i);
            parameter.m_strSaveFolder = PathToUtf16(root / "dl");
            CUrlTask* task = tasks.AddUrlTask(parameter);
            task->m_nState = i % 3 == 0 ? kTaskCompleted : kTaskStopped;
            task->m_downloadInfo.m_strEngineFileName = u"file-" + DecimalU16(i) + (i % 2 ? u".iso" : u".zip");
            task->m_downloadInfo.m_nTotalSize = 1000000 + i;
            task->m_downloadInfo.m_nDownloaded = i % 3 == 0 ? 1000000 + i : i * 37;
        }
        tasks.Save();
        tasks.FileWriter().Flush();
    }

    // Start to window shown: application, task list loaded, engine started,
    // window created and painted once.
    sinceStart.restart();
    QApplication app(argc, argv);
    ApplicationOption option(PathToUtf16(root / "dl"));
    LanguageTable texts;
    TasksManager tasks(folders);
    CMainFrame frame(MainFrameContext{tasks, option, folders, texts, DefaultEngine()});
    FirstPaint paint;
    frame.installEventFilter(&paint);
    frame.Create(false);
    while (!paint.m_bPainted) app.processEvents(QEventLoop::AllEvents, 10);
    const double shownMs = static_cast<double>(sinceStart.nsecsElapsed()) / 1e6;

    // `running` of them downloading.
    int started = 0;
    for (CTask* task : tasks.GetAllTasks()) {
        if (started == running) break;
        if (task->IsCompleted()) continue;
        task->Start(0);
        ++started;
    }
    std::vector<double> tickMs;
    std::vector<double> saveMs;  // the task list's serialisation alone, measured after each tick
    for (int i = 0; i < ticks; ++i) {
        QThread::msleep(200);  // the engine moves on between ticks
        app.processEvents();
        QElapsedTimer timer;
        timer.start();
        frame.OnTimer();
        app.processEvents();  // the repaint of the changed rows
        tickMs.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        timer.restart();
        (void)tasks.SerializeToString();
        saveMs.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("tasks %d, running %d (%d downloading at the end), ticks %d\n", total, running, tasks.CountRunning(),
                ticks);
    std::printf("start to window shown: %.1f ms\n", shownMs);
    std::printf("tick: median %.2f ms, p99 %.2f ms, max %.2f ms\n", Percentile(tickMs, 0.5), Percentile(tickMs, 0.99),
                Percentile(tickMs, 1.0));
    // Which ticks were the slow ones: the first, or a periodic one?
    std::vector<size_t> order(tickMs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return tickMs[a] > tickMs[b]; });
    std::printf("slowest ticks:");
    for (size_t i = 0; i < std::min<size_t>(3, order.size()); ++i) std::printf(" #%zu %.2f ms", order[i], tickMs[order[i]]);
    std::printf("\n");
    std::printf("the task list's text, made on the writer's thread since: median %.2f ms\n", Percentile(saveMs, 0.5));
    std::printf("RSS: %ld KiB\n", RssKiB());
    frame.Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
