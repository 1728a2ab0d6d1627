#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quarvel.h"
#include "stream/http_data_source.h"
#include "stream/streaming_server.h"

namespace quarvel {

// What the streaming server serves: files of torrent tasks, named in the
// URL by a token drawn for the task (32 random hex digits) and the file
// index. The token stands in for the task's identity, so another local
// user, or a web page that points a name at 127.0.0.1, cannot guess a URL
// that reads someone's download. Reads go to the task's streams through
// the facade, so a deleted task simply stops serving.
class TaskHttpDataSource : public HttpDataSource {
public:
    // A stream of this many bytes ahead of the reader.
    static constexpr int32_t kWindow = 1048576;

    // "/TOKEN.EXT?fi=N" for a file of a registered task (the token is made
    // on first use). Empty for an unknown task or file.
    std::string TargetFor(QuarvelTask task, int32_t file);
    // Parses a target into the token and file index; false for anything else.
    static bool ParseTarget(const std::string& target, std::string& token, int32_t& file);

    uint64_t Open(const std::string& target, uint64_t start) override;
    int64_t GetSize(uint64_t handle) override;
    int32_t Read(uint64_t handle, int64_t offset, void* buffer, int32_t capacity) override;
    std::string GetETag(uint64_t handle) override;
    void Close(uint64_t handle) override;
    uint64_t ChangeCount() override;
    void WaitChange(uint64_t seen, int32_t timeoutMs) override;

private:
    struct Record {
        QuarvelTask m_hTask = nullptr;
        int32_t m_nStream = 0;  // 0: opened at or past the end, nothing to read
        int64_t m_nBase = 0;
        int64_t m_nSize = 0;
        std::string m_strTag;
    };

    std::mutex m_mutex;
    std::map<std::string, QuarvelTask> m_mapTokens;
    std::map<QuarvelTask, std::string> m_mapTaskTokens;
    std::map<uint64_t, Record> m_mapRecords;
    uint64_t m_nNextHandle = 1;
};

// The engine's one streaming server and its data source.
class StreamService {
public:
    static StreamService& Instance();
    uint16_t Start(uint16_t port);
    void Stop();
    // "http://127.0.0.1:PORT/TOKEN.EXT?fi=N"; empty when not running.
    std::string UrlFor(QuarvelTask task, int32_t file);
    StreamingServer* Server() { return m_pServer.get(); }

private:
    std::mutex m_mutex;
    TaskHttpDataSource m_source;
    std::unique_ptr<StreamingServer> m_pServer;
};

}  // namespace quarvel
