#pragma once
// Play while downloading, as the task list sees it: the engine's loopback
// server started once, the stream URL of a file of a BitTorrent task, and
// the media files worth offering. The serving itself is the engine's, so
// the desktop program and pellago-cli share one implementation.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/app_services.h"
#include "model/task.h"

namespace pellago {

class CBittorrentTask;

// Compared after ASCII capitals became small letters; the text after the
// last "." of the path.
bool IsMediaFile(std::u16string_view path);

// The media files of the task's torrent (index, path), ordered by path.
// Loads the torrent's info into the task on first use.
std::vector<std::pair<int32_t, std::u16string>> MediaFilesOf(CBittorrentTask& task, EngineInterface& engine);

class TaskStreamingManager : public TaskStreamRegistry {
public:
    static constexpr uint16_t kPort = 50000;

    explicit TaskStreamingManager(EngineInterface& engine) : m_engine(engine) {}

    void Register(CTask* task, const std::deque<int64_t>& fileSizes) override;
    void Unregister(CTask* task) override;
    bool IsRegistered(CTask* task) const { return m_mapTasks.count(task) != 0; }

    // Starts the engine's server at `port` or a following free one.
    bool StartServer(uint16_t port = kPort);
    uint16_t Port() const { return m_nPort; }

    // Makes file `file` of the task playable: a running task is switched
    // to streaming, a stopped one started in streaming mode; then its URL
    // ("http://127.0.0.1:PORT/TOKEN.EXT?fi=N"). Empty when the task is not
    // registered, the index is out of range or the server does not run.
    std::u16string Play(CBittorrentTask& task, int32_t file);

private:
    EngineInterface& m_engine;
    std::map<CTask*, std::deque<int64_t>> m_mapTasks;
    uint16_t m_nPort = 0;
};

// The services the desktop program gives its task list.
class DesktopServices : public ApplicationServices {
public:
    explicit DesktopServices(EngineInterface& engine) : m_streams(engine) {}
    void StartStreamingServer() override { m_streams.StartServer(); }
    TaskStreamRegistry* StreamRegistry() override { return &m_streams; }
    TaskStreamingManager& Streams() { return m_streams; }

private:
    TaskStreamingManager m_streams;
};

}  // namespace pellago
