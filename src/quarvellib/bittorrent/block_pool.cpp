#include "bittorrent/block_pool.h"

#include <utility>

namespace quarvel {

BlockPool& BlockPool::Instance() {
    static BlockPool pool;
    return pool;
}

std::string BlockPool::Take(size_t length) {
    std::string block;
    if (length == kBlock) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_vecFree.empty()) {
            block = std::move(m_vecFree.back());
            m_vecFree.pop_back();
        }
    }
    block.resize(length);  // nothing to do for a pooled block
    return block;
}

void BlockPool::Give(std::string&& block) {
    // Only whole ordinary blocks: anything else would be zeroed or
    // reallocated on its next use anyway, and large ones hold memory.
    if (block.size() != kBlock || block.capacity() > 2 * kBlock) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_vecFree.size() < kMaxHeld) m_vecFree.push_back(std::move(block));
}

size_t BlockPool::Held() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecFree.size();
}

}  // namespace quarvel
