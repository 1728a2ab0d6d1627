/*
 * Picks a torrent's media files by their extension and turns one file of a registered BitTorrent
 * task into a stream URL from the engine's loopback server. Register stores a task with its file
 * sizes, and Play uses those sizes to check the index. Play also returns empty while the port is
 * zero, so StartServer must succeed before any URL can be made.
 */
#include "model/task_streaming_manager.h"

#include <algorithm>
#include <array>

#include "model/bittorrent_task.h"

namespace pellago {

bool IsMediaFile(std::u16string_view path) {
    static constexpr std::array<std::u16string_view, 26> kExtensions = {
        u"webm", u"mkv", u"flv", u"f4v", u"f4p", u"f4a", u"f4b", u"vob", u"ogg", u"ogv", u"avi", u"mov", u"wmv",
        u"yuv", u"rm",   u"rmvb", u"asf", u"amv", u"mp4", u"m4p", u"m4v", u"mpg", u"mpeg", u"m2v", u"svi", u"3gp"};
    // Only the text after the last dot counts: "clip.part.MKV" gives "MKV", which becomes "mkv"
    // and matches. A path with no dot is never media.
    size_t dot = path.rfind(u'.');
    if (dot == std::u16string_view::npos) return false;
    std::u16string extension(path.substr(dot + 1));
    for (char16_t& c : extension)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    for (std::u16string_view known : kExtensions)
        if (extension == known) return true;
    return false;
}

std::vector<std::pair<int32_t, std::u16string>> MediaFilesOf(CBittorrentTask& task, EngineInterface& engine) {
    std::vector<std::pair<int32_t, std::u16string>> files;
    // The info handle is kept on the task, so later calls skip the load. A failed load leaves it
    // null and gives an empty result.
    if (task.m_hTorrentInfo == nullptr) task.m_hTorrentInfo = engine.TorrentInfoLoad(task.m_createParameter.m_strSource);
    if (task.m_hTorrentInfo == nullptr) return files;
    int32_t count = engine.TorrentInfoGetFileCount(task.m_hTorrentInfo);
    for (int32_t i = 0; i < count; ++i) {
        std::u16string path = engine.TorrentInfoGetFilePath(task.m_hTorrentInfo, i);
        if (IsMediaFile(path)) files.emplace_back(i, std::move(path));
    }
    // The sort by path reorders the pairs, so callers must pass each pair's index to the engine,
    // not its position in this vector.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return files;
}

void TaskStreamingManager::Register(CTask* task, const std::deque<int64_t>& fileSizes) { m_mapTasks[task] = fileSizes; }

void TaskStreamingManager::Unregister(CTask* task) { m_mapTasks.erase(task); }

bool TaskStreamingManager::StartServer(uint16_t port) {
    int32_t bound = m_engine.StreamServerStart(port);
    // A zero from the engine means no server started; the port then stays zero and Play refuses.
    m_nPort = static_cast<uint16_t>(bound);
    return bound != 0;
}

std::u16string TaskStreamingManager::Play(CBittorrentTask& task, int32_t file) {
    auto it = m_mapTasks.find(&task);
    if (it == m_mapTasks.end() || file < 0 || static_cast<size_t>(file) >= it->second.size() || m_nPort == 0)
        return {};
    // The picker that fetches in playing order, whether the task runs or not.
    if (task.IsRunning())
        task.SetStreamingMode(1);
    else
        task.Start(1);
    // Start can fail to make an engine task, and then there is no handle to ask for a URL.
    if (task.m_hEngineTask == nullptr) return {};
    return m_engine.TaskStreamGetUrl(task.m_hEngineTask, file);
}

}  // namespace pellago
