// pellago-cli: the command-line face of the engine, built on its flat
// interface only.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cli_options.h"
#include "text/text.h"
#include "progress.h"
#include "quarvel.h"

using namespace pellago::cli;

namespace {

std::atomic<int> g_signal{0};

void OnSignal(int signal) { g_signal = signal; }

std::u16string W(const std::string& text) { return quarvel::Utf8ToUtf16(text); }

std::string Narrow(const std::u16string& text) { return quarvel::Utf16ToUtf8Path(text); }

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Written under another name and renamed, so a kill at any moment leaves
// either the old record or the new one, never half of one.
void WriteAtomically(const std::string& path, const std::string& content) {
    std::string next = path + ".new";
    {
        std::ofstream out(next, std::ios::binary | std::ios::trunc);
        out << content;
        out.flush();
        if (!out) return;
    }
    std::filesystem::permissions(next, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::rename(next.c_str(), path.c_str());
}

std::string ResumeData(QuarvelTask task) {
    std::string data(65536, '\0');
    int32_t n = TaskGetResumeData(task, data.data(), static_cast<int32_t>(data.size()));
    data.resize(n);
    return data;
}

std::string ErrorText(int32_t code) {
    std::u16string text(1024, u'\0');
    text.resize(EngineGetErrorText(code, text.data(), 1024));
    return Narrow(text);
}

QuarvelDataSource MakeSource(const std::string& url, const Options& options) {
    std::u16string wide = W(url);
    QuarvelDataSource source = DataSourceCreate(wide.data(), static_cast<int32_t>(wide.size()));
    auto set = [&](void (*fn)(QuarvelDataSource, const char16_t*, int32_t), const std::string& value) {
        if (value.empty()) return;
        std::u16string text = W(value);
        fn(source, text.data(), static_cast<int32_t>(text.size()));
    };
    set(DataSourceSetReferer, options.m_strReferer);
    set(DataSourceSetCookie, options.m_strCookie);
    set(DataSourceSetUserName, options.m_strUser);
    set(DataSourceSetPassword, options.m_strPassword);
    if (options.m_bPost) {
        DataSourceSetMethod(source, 1);
        DataSourceSetPostData(source, options.m_strPostData.data(), static_cast<int32_t>(options.m_strPostData.size()));
    }
    for (const auto& [name, value] : options.m_headers)
        DataSourceSetHeader(source, name.data(), static_cast<int32_t>(name.size()), value.data(),
                            static_cast<int32_t>(value.size()));
    return source;
}

void ApplySettings(const Options& options) {
    if (options.m_nLimitRate > 0) SettingsSetMaxDownloadRate(static_cast<int32_t>(options.m_nLimitRate));
    if (options.m_nRetries > 0) SettingsSetRetryTimes(options.m_nRetries);
    if (options.m_nRetryWait > 0) SettingsSetRetryInterval(options.m_nRetryWait);
    if (!options.m_strUserAgent.empty()) {
        std::u16string agent = W(options.m_strUserAgent);
        SettingsSetUserAgent(agent.data(), static_cast<int32_t>(agent.size()));
    }
    if (!options.m_strProxy.empty()) {
        ProxyOption proxy;
        ParseProxy(options.m_strProxy, proxy);
        std::u16string host = W(proxy.m_strHost);
        SettingsSetProxy(proxy.m_nType, host.data(), static_cast<int32_t>(host.size()), proxy.m_nPort);
        std::u16string user = W(proxy.m_strUser), password = W(proxy.m_strPassword);
        SettingsSetProxyLogin(user.data(), static_cast<int32_t>(user.size()), password.data(),
                              static_cast<int32_t>(password.size()));
    }
    if (!options.m_strCaFile.empty()) {
        std::u16string file = W(options.m_strCaFile);
        SettingsSetCaFile(file.data(), static_cast<int32_t>(file.size()));
    }
    if (options.m_bInsecure) SettingsSetVerifyPeer(0);
}

// Text from a torrent file goes to a terminal: control characters in it
// (escape sequences included) are shown as "?".
std::string Printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

// The numbers are the ones a file selection takes.
int ShowFiles(const std::string& path) {
    std::u16string wide = W(path);
    QuarvelTorrentInfo info = TorrentInfoLoad(wide.data(), static_cast<int32_t>(wide.size()));
    if (info == nullptr) {
        int32_t code = TorrentInfoGetLastError();
        fprintf(stderr, "ERR: %d %s\n", code, ErrorText(code).c_str());
        return 1;
    }
    std::u16string text(4096, u'\0');
    auto wideText = [&](int32_t count) { return Printable(Narrow(text.substr(0, static_cast<size_t>(count)))); };
    std::string bytes(8192, '\0');
    auto byteText = [&](int32_t count) { return Printable(bytes.substr(0, static_cast<size_t>(count))); };
    printf("Name: %s\n", wideText(TorrentInfoGetName(info, text.data(), 4096)).c_str());
    printf("Info hash: %s\n", byteText(TorrentInfoGetInfoHash(info, bytes.data(), 8192)).c_str());
    printf("Total size: %lld\n", static_cast<long long>(TorrentInfoGetTotalSize(info)));
    printf("Piece size: %lld\n", static_cast<long long>(TorrentInfoGetPieceSize(info)));
    int32_t trackers = TorrentInfoGetTrackerCount(info);
    printf("Trackers: %d\n", trackers);
    for (int32_t i = 0; i < trackers; ++i)
        printf("  %s\n", byteText(TorrentInfoGetTracker(info, i, bytes.data(), 8192)).c_str());
    int32_t seeds = TorrentInfoGetWebSeedCount(info);
    printf("Web seeds: %d\n", seeds);
    for (int32_t i = 0; i < seeds; ++i)
        printf("  %s\n", byteText(TorrentInfoGetWebSeed(info, i, bytes.data(), 8192)).c_str());
    int32_t files = TorrentInfoGetFileCount(info);
    printf("Files: %d\n", files);
    for (int32_t i = 0; i < files; ++i)
        printf("%6d %14lld  %s\n", i + 1, static_cast<long long>(TorrentInfoGetFileSize(info, i)),
               wideText(TorrentInfoGetFilePath(info, i, text.data(), 4096)).c_str());
    TorrentInfoDelete(info);
    return 0;
}

int Run(const Options& options) {
    std::error_code ignored;
    std::string directory = options.m_strDirectory.empty() ? "." : options.m_strDirectory;
    directory = std::filesystem::absolute(directory, ignored).lexically_normal().string();
    if (!std::filesystem::is_directory(directory)) {
        fprintf(stderr, "pellago-cli: %s is not a folder\n", directory.c_str());
        return 2;
    }
    std::string name = options.m_strOutput.empty() ? NameFromUrl(options.m_urls.front()) : options.m_strOutput;
    std::string sidePath = (std::filesystem::path(directory) / (name + QUARVEL_SIDE_SUFFIX)).string();

    if (EngineInitialize() != 0) {
        fprintf(stderr, "ERR: %d %s\n", QUARVEL_ERROR_INIT_NETWORK_FAILED, ErrorText(QUARVEL_ERROR_INIT_NETWORK_FAILED).c_str());
        return 1;
    }
    ApplySettings(options);

    QuarvelDataSource primary = MakeSource(options.m_urls.front(), options);
    QuarvelTask task = TaskCreate(primary);
    std::u16string wideName = W(name), wideDirectory = W(directory);
    TaskSetFileName(task, wideName.data(), static_cast<int32_t>(wideName.size()));
    TaskSetSaveDirectory(task, wideDirectory.data(), static_cast<int32_t>(wideDirectory.size()));
    for (size_t i = 1; i < options.m_urls.size(); ++i) {
        QuarvelDataSource mirror = MakeSource(options.m_urls[i], options);
        TaskAddDataSource(task, mirror);
        DataSourceDelete(mirror);
    }
    DataSourceDelete(primary);
    TaskSetMaxConnections(task, options.m_nConnections);
    std::string saved = ReadWhole(sidePath);
    if (!saved.empty()) {
        TaskSetResumeData(task, saved.data(), static_cast<int32_t>(saved.size()));
        if (!options.m_bQuiet) fprintf(stderr, "Resuming from %s\n", sidePath.c_str());
    }
    TaskStart(task);

    Progress progress(options.m_bQuiet);
    auto lastSave = std::chrono::steady_clock::now();
    int exitCode = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int32_t state = TaskGetState(task);
        auto now = std::chrono::steady_clock::now();
        bool due = now - lastSave >= std::chrono::seconds(1);
        if (g_signal != 0) {
            TaskStop(task);
            while (TaskGetState(task) == QUARVEL_TASK_DOWNLOADING)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (TaskGetState(task) != QUARVEL_TASK_COMPLETED) WriteAtomically(sidePath, ResumeData(task));
            progress.Finish();
            if (!options.m_bQuiet) fprintf(stderr, "Stopped; run the same command again to resume.\n");
            exitCode = 128 + g_signal;
            break;
        }
        if (state == QUARVEL_TASK_COMPLETED) {
            progress.Update(task, true);
            progress.Finish();
            std::remove(sidePath.c_str());
            std::u16string file(4096, u'\0');
            file.resize(TaskGetFileName(task, file.data(), 4096));
            if (!options.m_bQuiet) fprintf(stderr, "Saved %s\n", (std::filesystem::path(directory) / Narrow(file)).c_str());
            break;
        }
        if (state == QUARVEL_TASK_ERROR) {
            progress.Finish();
            WriteAtomically(sidePath, ResumeData(task));
            int32_t code = TaskGetErrorCode(task);
            fprintf(stderr, "ERR: %d %s\n", code, ErrorText(code).c_str());
            exitCode = 1;
            break;
        }
        if (due) {
            lastSave = now;
            std::string record = ResumeData(task);
            if (!record.empty()) WriteAtomically(sidePath, record);
            progress.Update(task, false);
        }
    }
    TaskDelete(task);
    EngineShutdown();
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        fprintf(stderr, "pellago-cli: %s\n\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (options.m_bHelp) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (options.m_bVersion) {
        printf("pellago-cli %s\n", PELLAGO_VERSION);
        return 0;
    }
    if (!options.m_strShowFiles.empty()) return ShowFiles(options.m_strShowFiles);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write must fail with EFBIG, not end the process.
    signal(SIGXFSZ, SIG_IGN);
    return Run(options);
}
