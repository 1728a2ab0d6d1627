/*
 * Caches unverified blocks by torrent offset, with m_order as a least-recently-used list that each
 * map entry points into through its stored list iterator. Insert, Find and EraseRange all remove
 * through Erase, which keeps the map, the list and the byte count in step and hands each buffer
 * back to BlockPool.
 */
#include "bittorrent/block_cache.h"

#include "bittorrent/block_pool.h"

#include <vector>

namespace quarvel {

// Size and list position are read before map.erase destroys the entry.
void BlockCache::Erase(std::unordered_map<int64_t, Entry>::iterator it) {
    m_nBytes -= static_cast<int64_t>(it->second.m_data.size());
    BlockPool::Instance().Give(std::move(it->second.m_data));
    m_order.erase(it->second.m_position);
    m_map.erase(it);
}

void BlockCache::Insert(int64_t offset, std::string data) {
    // A limit of 0 or less caches nothing.
    if (m_nLimit <= 0) return;
    // Erasing a block already at this offset first keeps its bytes from being counted twice and
    // its offset from staying in m_order.
    if (auto it = m_map.find(offset); it != m_map.end()) Erase(it);
    m_nBytes += static_cast<int64_t>(data.size());
    m_order.push_back(offset);
    m_map.emplace(offset, Entry{std::move(data), std::prev(m_order.end())});
    while (m_nBytes > m_nLimit && !m_order.empty()) Erase(m_map.find(m_order.front()));
}

const std::string* BlockCache::Find(int64_t offset, int64_t length) {
    auto it = m_map.find(offset);
    if (it == m_map.end() || static_cast<int64_t>(it->second.m_data.size()) != length) return nullptr;
    // splice moves the node to the back without invalidating the iterator the entry holds.
    m_order.splice(m_order.end(), m_order, it->second.m_position);
    return &it->second.m_data;
}

void BlockCache::EraseRange(int64_t begin, int64_t end) {
    // Offsets are collected first because erasing during the range-for loop would invalidate its
    // iterator.
    std::vector<int64_t> doomed;
    for (const auto& [offset, entry] : m_map)
        if (offset >= begin && offset < end) doomed.push_back(offset);
    for (int64_t offset : doomed) Erase(m_map.find(offset));
}

}  // namespace quarvel
