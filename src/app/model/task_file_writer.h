#pragma once
// Writes the task file (and the DHT bootstrap file) off the user-interface
// thread, in the order the jobs were posted.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "model/file_util.h"

namespace pellago {

struct TaskFileJob {
    std::filesystem::path m_path;
    std::string m_data;  // the complete new content
    bool m_bMakeBackup = false;  // copy to path + ".bak" after a complete write
    FileAccess m_access = FileAccess::kShared;
    // When set, makes the content on the writer thread instead of m_data;
    // false means nothing needs writing.
    std::function<bool(std::string& data)> m_produce;
};

class TaskFileWriter {
public:
    TaskFileWriter() = default;
    TaskFileWriter(const TaskFileWriter&) = delete;
    TaskFileWriter& operator=(const TaskFileWriter&) = delete;
    ~TaskFileWriter();  // stops, writing what is queued

    void Start();  // a second call while running does nothing
    void Post(TaskFileJob job);
    // Jobs posted before are still written, on the caller's thread when
    // the worker never ran.
    void Stop();
    // Returns once every job posted so far is written.
    void Flush();

    // Writes one job on the caller's thread.
    static void Write(const TaskFileJob& job);

private:
    void Run();
    void WriteQueuedHere();

    std::mutex m_mutex;
    std::condition_variable m_cvQueue;
    std::condition_variable m_cvIdle;
    std::deque<std::unique_ptr<TaskFileJob>> m_deqJobs;  // a null job ends the worker
    bool m_bBusy = false;
    std::thread m_thread;
};

}  // namespace pellago
