#pragma once
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace quarvel {

// Blocks written and not yet verified, by their offset in the torrent, so
// that verifying a piece right after its last block arrived need not read
// the disk; a verified piece's blocks leave it. Least recently used blocks
// go first once the byte limit is passed. Disk worker only.
class BlockCache {
public:
    explicit BlockCache(int64_t limitBytes) : m_nLimit(limitBytes) {}

    // Replaces a block cached at the same offset.
    void Insert(int64_t offset, std::string data);
    // Null when absent or of another length.
    const std::string* Find(int64_t offset, int64_t length);
    // Drops every block starting in [begin, end).
    void EraseRange(int64_t begin, int64_t end);
    int64_t Bytes() const { return m_nBytes; }
    size_t Blocks() const { return m_map.size(); }

private:
    struct Entry {
        std::string m_data;
        std::list<int64_t>::iterator m_position;
    };
    void Erase(std::unordered_map<int64_t, Entry>::iterator it);

    int64_t m_nLimit;
    int64_t m_nBytes = 0;
    std::list<int64_t> m_order;  // most recently used last
    std::unordered_map<int64_t, Entry> m_map;
};

}  // namespace quarvel
