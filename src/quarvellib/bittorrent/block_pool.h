#pragma once
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace quarvel {

// Block buffers handed back once the disk is done with them. A peer's block
// is read straight into its own string, which travels on to the disk and
// the block cache; taking a used one of the same size spares the network
// thread an allocation and the zeroing of every block that arrives. Any
// thread; holds a bounded number of ordinary 16 KiB blocks.
class BlockPool {
public:
    static BlockPool& Instance();

    // A string of `length` bytes, to be overwritten whole before use: its
    // bytes may be those of an earlier block.
    std::string Take(size_t length);
    void Give(std::string&& block);
    size_t Held();

    static constexpr size_t kBlock = 16384;
    static constexpr size_t kMaxHeld = 128;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_vecFree;
};

}  // namespace quarvel
