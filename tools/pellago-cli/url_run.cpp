/*
 * Turns the command line's URL options into an engine download task. MakeSource builds one data
 * source from a URL and the request options. MakeTask makes the first URL the task's source and
 * adds each further URL as a mirror. ApplySettings sets the engine-wide options, SetChecksum gives
 * the task an expected checksum, and ResumeFromSideFile hands the task a record saved by an
 * earlier run.
 */
#include "url_run.h"

#include <cstdio>
#include <string>

namespace pellago::cli {

namespace {

// Each text option is set only when it is non-empty, so an unset option keeps the engine's
// default; the caller deletes the returned source with DataSourceDelete.
QuarvelDataSource MakeSource(const std::string& url, const Options& options) {
    std::u16string wide = W(url);
    QuarvelDataSource source = DataSourceCreate(wide.data(), static_cast<int32_t>(wide.size()));
    // Each of the four setters takes (source, UTF-16 text, length), so one lambda converts each
    // value with W and passes it on.
    auto set = [&](void (*fn)(QuarvelDataSource, const char16_t*, int32_t), const std::string& value) {
        if (value.empty()) return;
        std::u16string text = W(value);
        fn(source, text.data(), static_cast<int32_t>(text.size()));
    };
    set(DataSourceSetReferer, options.m_strReferer);
    set(DataSourceSetCookie, options.m_strCookie);
    set(DataSourceSetUserName, options.m_strUser);
    set(DataSourceSetPassword, options.m_strPassword);
    // With post on, method 1 is set and the post data goes over as raw bytes, not converted to
    // UTF-16 like the text options.
    if (options.m_bPost) {
        DataSourceSetMethod(source, 1);
        DataSourceSetPostData(source, options.m_strPostData.data(), static_cast<int32_t>(options.m_strPostData.size()));
    }
    // Header names and values are passed as bytes with their lengths, unconverted.
    for (const auto& [name, value] : options.m_headers)
        DataSourceSetHeader(source, name.data(), static_cast<int32_t>(name.size()), value.data(),
                            static_cast<int32_t>(value.size()));
    return source;
}

}  // namespace

// A value of zero or an empty string leaves the engine's own setting in place; only m_bInsecure
// turns a setting off.
void ApplySettings(const Options& options) {
    if (options.m_nLimitRate > 0) SettingsSetMaxDownloadRate(static_cast<int32_t>(options.m_nLimitRate));
    if (options.m_nRetries > 0) SettingsSetRetryTimes(options.m_nRetries);
    if (options.m_nRetryWait > 0) SettingsSetRetryInterval(options.m_nRetryWait);
    if (options.m_nTimeout > 0) SettingsSetTimeout(options.m_nTimeout);
    if (!options.m_strUserAgent.empty()) {
        std::u16string agent = W(options.m_strUserAgent);
        SettingsSetUserAgent(agent.data(), static_cast<int32_t>(agent.size()));
    }
    ApplyProxy(options);
    if (!options.m_strCaFile.empty()) {
        std::u16string file = W(options.m_strCaFile);
        SettingsSetCaFile(file.data(), static_cast<int32_t>(file.size()));
    }
    if (options.m_bInsecure) SettingsSetVerifyPeer(0);
}

QuarvelTask MakeTask(const Options& options, const std::string& name, const std::string& directory) {
    QuarvelDataSource primary = MakeSource(options.m_urls.front(), options);
    QuarvelTask task = TaskCreate(primary);
    std::u16string wideName = W(name), wideDirectory = W(directory);
    TaskSetFileName(task, wideName.data(), static_cast<int32_t>(wideName.size()));
    TaskSetSaveDirectory(task, wideDirectory.data(), static_cast<int32_t>(wideDirectory.size()));
    // Index 0 is the primary, so only the later URLs become mirrors; each mirror is deleted right
    // after TaskAddDataSource, as the primary is once all mirrors are in.
    for (size_t i = 1; i < options.m_urls.size(); ++i) {
        QuarvelDataSource mirror = MakeSource(options.m_urls[i], options);
        TaskAddDataSource(task, mirror);
        DataSourceDelete(mirror);
    }
    DataSourceDelete(primary);
    TaskSetMaxConnections(task, options.m_nConnections);
    return task;
}

int32_t SetChecksum(QuarvelTask task, const Options& options) {
    // With no checksum given, the engine is not asked and 0 is returned.
    if (options.m_strChecksum.empty()) return 0;
    return TaskSetChecksum(task, options.m_strChecksum.data(), static_cast<int32_t>(options.m_strChecksum.size()));
}

// Hands the side file's record to the task; true when the download resumes
// from it. A damaged one, or one of another download (another URL, a file
// outside the folder), is set aside as NAME.cfg.bad and the download starts
// afresh, instead of failing on it at every run.
bool ResumeFromSideFile(QuarvelTask task, const std::string& sidePath, const Options& options) {
    std::string saved;
    SideFile side = ReadSideFile(sidePath, saved);
    if (side == SideFile::kMissing) return false;
    // An empty record is treated like one the engine refuses (nonzero): both are set aside as
    // .bad.
    if (side == SideFile::kRead && !saved.empty() &&
        TaskSetResumeData(task, saved.data(), static_cast<int32_t>(saved.size())) == 0) {
        if (!options.m_bQuiet) fprintf(stderr, "Resuming from %s\n", sidePath.c_str());
        return true;
    }
    std::string aside = sidePath + ".bad";
    // If the rename fails, the warning says "ignored" and the file stays, so the next run finds it
    // again.
    bool moved = rename(sidePath.c_str(), aside.c_str()) == 0;
    fprintf(stderr, "pellago-cli: warning: %s is damaged or belongs to another download; %s%s, starting afresh.\n",
            sidePath.c_str(), moved ? "set aside as " : "ignored", moved ? aside.c_str() : "");
    return false;
}

}  // namespace pellago::cli
