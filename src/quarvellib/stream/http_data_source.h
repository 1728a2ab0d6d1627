#pragma once
#include <cstdint>
#include <string>

namespace quarvel {

// What the streaming server serves: it hands the request target over
// unchanged and reads the bytes through these calls, from several
// connection threads at once.
class HttpDataSource {
public:
    virtual ~HttpDataSource() = default;
    // A non-zero handle for the target, reading from `start` on; 0 when the
    // target names nothing that may be served. A start at or past the size
    // still opens, so that the size can be asked (reads then fail).
    virtual uint64_t Open(const std::string& target, uint64_t start) = 0;
    // Total size in bytes; -1 when the handle is not open.
    virtual int64_t GetSize(uint64_t handle) = 0;
    // Bytes copied (> 0); -1 when the bytes at `offset` are not there yet;
    // anything else ends the response.
    virtual int32_t Read(uint64_t handle, int64_t offset, void* buffer, int32_t capacity) = 0;
    // Entity tag, empty when none.
    virtual std::string GetETag(uint64_t handle) = 0;
    virtual void Close(uint64_t handle) = 0;

    // Waiting for bytes that are not there yet: read ChangeCount before
    // Read; after a -1, WaitChange returns as soon as the count moved (or
    // the time passed). The default just pauses.
    virtual uint64_t ChangeCount() { return 0; }
    virtual void WaitChange(uint64_t seen, int32_t timeoutMs);
};

}  // namespace quarvel
