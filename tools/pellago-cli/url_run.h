#pragma once
// A URL download on the command line: its task from the options (or a
// Metalink's file), the settings of the run, and the side file that keeps
// the progress between runs.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli_options.h"
#include "cli_support.h"
#include "progress.h"
#include "run_loop.h"
#include "quarvel.h"

namespace pellago::cli {

// The engine settings the options ask for.
void ApplySettings(const Options& options);
// A task for the options' URL and mirrors, saved as `name` in `directory`.
QuarvelTask MakeTask(const Options& options, const std::string& name, const std::string& directory);
// 0, or QUARVEL_ERROR_INVALID_CHECKSUM for a --checksum the engine refuses.
int32_t SetChecksum(QuarvelTask task, const Options& options);
bool ResumeFromSideFile(QuarvelTask task, const std::string& sidePath, const Options& options);

// A URL download: the record goes to NAME.cfg every second and when the
// run ends unfinished; a finished download removes it.
class UrlRun final : public RunMode {
public:
    // Makes the run's task (again after a size change on the server); the
    // default builds it from the options' URLs.
    using TaskFactory = std::function<QuarvelTask()>;
    UrlRun(const Options& options, std::string name, std::string directory, TaskFactory factory = {})
        : m_options(options),
          m_factory(std::move(factory)),
          m_strName(std::move(name)),
          m_strDirectory(std::move(directory)),
          m_strSidePath((std::filesystem::path(m_strDirectory) / (m_strName + QUARVEL_SIDE_SUFFIX)).string()),
          m_progress(options.m_bQuiet) {}
    ~UrlRun() override { TaskDelete(m_task); }
    UrlRun(const UrlRun&) = delete;
    UrlRun& operator=(const UrlRun&) = delete;

    // False when the engine refuses the --checksum given: nothing runs.
    bool Start() {
        m_task = m_factory ? m_factory() : MakeTask(m_options, m_strName, m_strDirectory);
        if (m_task == nullptr || SetChecksum(m_task, m_options) != 0) return false;
        m_bResumed = ResumeFromSideFile(m_task, m_strSidePath, m_options);
        TaskStart(m_task);
        return true;
    }

    QuarvelTask Task() const override { return m_task; }

    std::optional<int> Turn(int32_t state, bool second) override {
        if (state == QUARVEL_TASK_COMPLETED) {
            m_progress.Update(m_task, true);
            m_progress.Finish();
            std::remove(m_strSidePath.c_str());
            if (!m_options.m_bQuiet)
                fprintf(stderr, "Saved %s\n", (std::filesystem::path(m_strDirectory) / FileName(m_task)).c_str());
            return 0;
        }
        if (second) {
            std::string record = ResumeData(m_task);
            if (!record.empty()) SaveSideFile(m_strSidePath, record);
            m_progress.Update(m_task, false);
        }
        return std::nullopt;
    }

    bool Failed(int32_t code) override {
        m_progress.Finish();
        if (m_bResumed && code == QUARVEL_ERROR_FILE_SIZE_NOT_MATCH) {
            // The file changed on the server since the record was made: what
            // is on disk belongs to the old one. Once, from the beginning.
            fprintf(stderr, "pellago-cli: the file on the server is no longer the size recorded in %s; "
                            "starting afresh.\n", m_strSidePath.c_str());
            TaskDelete(m_task);
            m_task = m_factory ? m_factory() : MakeTask(m_options, m_strName, m_strDirectory);
            SetChecksum(m_task, m_options);
            m_bResumed = false;
            TaskStart(m_task);
            return true;
        }
        SaveSideFile(m_strSidePath, ResumeData(m_task));
        return false;
    }

    void Stopped() override {
        // The task has written out and synced what it received; only its
        // record from after that covers it.
        if (TaskGetState(m_task) != QUARVEL_TASK_COMPLETED) SaveSideFile(m_strSidePath, ResumeData(m_task));
        m_progress.Finish();
        if (!m_options.m_bQuiet) fprintf(stderr, "Stopped; run the same command again to resume.\n");
    }

private:
    const Options& m_options;
    TaskFactory m_factory;
    std::string m_strName;
    std::string m_strDirectory;
    std::string m_strSidePath;
    Progress m_progress;
    QuarvelTask m_task = nullptr;
    bool m_bResumed = false;
};


}  // namespace pellago::cli
