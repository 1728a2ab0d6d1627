// pellago-cli FILE.meta4: the Metalink is read by the engine, each of its
// files becomes a URL task with all its mirrors, run like a plain URL.
#include "metalink_run.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "run_loop.h"
#include "torrent_run.h"
#include "url_run.h"
#include "quarvel.h"

namespace pellago::cli {

namespace {

// Owns the engine's Metalink handle for the run.
class MetalinkHandle {
public:
    // Takes over the handle, which is null when loading failed; the destructor deletes whatever it
    // holds.
    explicit MetalinkHandle(QuarvelMetalink metalink) : m_metalink(metalink) {}
    ~MetalinkHandle() { MetalinkDelete(m_metalink); }
    MetalinkHandle(const MetalinkHandle&) = delete;
    MetalinkHandle& operator=(const MetalinkHandle&) = delete;
    QuarvelMetalink Get() const { return m_metalink; }

private:
    QuarvelMetalink m_metalink;
};

// Starts at kPathCapacity UTF-16 units; a longer name makes ReadValue grow the buffer and ask
// again.
std::string FileNameOf(QuarvelMetalink metalink, int32_t index) {
    return Narrow(ReadValue<char16_t>(kPathCapacity, [&](char16_t* buffer, int32_t capacity) {
        return MetalinkGetFileName(metalink, index, buffer, capacity);
    }));
}

// Fetches the .torrent a file points to into `directory`; its path, or
// empty with `status` set.
std::string FetchTorrent(const Options& options, const std::string& url, const std::string& directory,
                         const std::atomic<int>& signal, int& status) {
    // A copy of the options with the one URL and the checksum cleared, so no digest is applied to
    // the .torrent.
    Options fetch = options;
    fetch.m_urls = {url};
    fetch.m_strChecksum.clear();
    std::string name = NameFromUrl(url);
    // Ensures the name ends in .torrent: "x.torrent" is kept as it is, and "x" becomes
    // "x.torrent". A name shorter than 8 characters always gets the suffix.
    if (name.size() < 8 || name.compare(name.size() - 8, 8, ".torrent") != 0) name += ".torrent";
    UrlRun run(fetch, name, directory);
    if (!run.Start()) {
        status = 1;
        return {};
    }
    status = RunTask(run, signal);
    if (status != 0) return {};
    // The path is built from the name the task reports, not from `name`.
    return (std::filesystem::path(directory) / FileName(run.Task())).string();
}

}  // namespace

// Only a single argument qualifies. Anything containing "://" is left to the URL mode, even with a
// Metalink suffix.
bool IsMetalinkArgument(const Options& options) {
    if (options.m_urls.size() != 1) return false;
    const std::string& arg = options.m_urls.front();
    auto endsWith = [&](const std::string& suffix) {
        // The match ignores case (".META4" counts) and needs at least one character before the
        // suffix, so ".meta4" alone is not a Metalink.
        if (arg.size() <= suffix.size()) return false;
        for (size_t i = 0; i < suffix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(arg[arg.size() - suffix.size() + i])) != suffix[i]) return false;
        return true;
    };
    return arg.find("://") == std::string::npos && (endsWith(".meta4") || endsWith(".metalink"));
}

int RunMetalink(const Options& options, const std::atomic<int>& signal) {
    std::string directory;
    if (!PrepareSaveFolder(options.m_strDirectory, directory)) return 2;
    // Torrents are collected during the URL pass and run only after the engine session below has
    // closed.
    std::vector<std::string> torrents;
    {
        EngineSession engine;
        if (!engine.Ready()) return 1;
        ApplySettings(options);
        std::u16string path = W(options.m_urls.front());
        MetalinkHandle metalink(MetalinkLoad(path.data(), static_cast<int32_t>(path.size()),
                                             options.m_strMetalinkLocation.data(),
                                             static_cast<int32_t>(options.m_strMetalinkLocation.size())));
        if (metalink.Get() == nullptr) {
            // The error code and its text are read right after the failed load.
            int32_t code = MetalinkGetLastError();
            // The buffer starts at 256 units; ReadValue grows it for a longer message.
            std::string why = Narrow(ReadValue<char16_t>(256, MetalinkGetLastErrorText));
            fprintf(stderr, "pellago-cli: %s: %s\n", Printable(options.m_urls.front()).c_str(), Printable(why).c_str());
            PrintEngineError(code);
            return 1;
        }
        int32_t count = MetalinkGetFileCount(metalink.Get());
        std::u16string wideDirectory = W(directory);
        for (int32_t index = 0; index < count; ++index) {
            std::string name = FileNameOf(metalink.Get(), index);
            // A file with no mirror URL is fetched through its torrent instead. A failed fetch
            // ends the whole run with the fetch's status.
            if (MetalinkGetUrlCount(metalink.Get(), index) == 0) {
                std::string url = ReadValue<char>(kPathCapacity, [&](char* buffer, int32_t capacity) {
                    return MetalinkGetTorrentUrl(metalink.Get(), index, buffer, capacity);
                });
                if (!options.m_bQuiet) fprintf(stderr, "%s comes as a torrent: fetching %s\n", Printable(name).c_str(), Printable(url).c_str());
                int status = 0;
                std::string torrent = FetchTorrent(options, url, directory, signal, status);
                if (torrent.empty()) return status;
                torrents.push_back(torrent);
                continue;
            }
            // The engine checked every component: the folders stay below ours.
            std::filesystem::path relative(name);
            // Example: the name "docs/a/b.iso" gives the folder DIR/docs/a and the file name
            // b.iso; a bare name keeps DIR.
            std::string fileDirectory = (std::filesystem::path(directory) / relative.parent_path()).string();
            std::error_code ignored;
            // A failure to create the folder is not reported here.
            std::filesystem::create_directories(fileDirectory, ignored);
            if (!options.m_bQuiet) fprintf(stderr, "File %d of %d: %s\n", index + 1, count, Printable(name).c_str());
            // The task is created from the Metalink entry, with the top save folder rather than
            // fileDirectory. It gets the connection limit only when creation succeeded.
            UrlRun run(options, relative.filename().string(), fileDirectory, [&] {
                QuarvelTask task = TaskCreateFromMetalink(metalink.Get(), index, wideDirectory.data(),
                                                          static_cast<int32_t>(wideDirectory.size()));
                if (task != nullptr) TaskSetMaxConnections(task, options.m_nConnections);
                return task;
            });
            if (!run.Start()) return 1;
            // The first failing file stops the run and its status is returned; the remaining files
            // and all torrents are skipped.
            if (int status = RunTask(run, signal)) return status;
        }
    }
    // Each torrent with the engine to itself, as one given on the command line.
    for (const std::string& torrent : torrents) {
        // Each torrent reuses every option except the argument list.
        Options next = options;
        next.m_urls = {torrent};
        if (int status = RunTorrent(next, signal)) return status;
    }
    return 0;
}

}  // namespace pellago::cli
