#include <gtest/gtest.h>

#include <string>

#include "core/network_thread.h"
#include "support/temp_dir.h"
#include "url/file_writer.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

class Recorder : public FileWriterListener {
public:
    void OnRangesWritten(const std::vector<ByteRange>& ranges) override {
        for (const ByteRange& range : ranges) m_nWritten += range.m_nLength;
    }
    void OnSynced(uint64_t) override { ++m_nSyncs; }
    void OnWriteFailed(int32_t error) override { m_nError = error; }
    int64_t m_nWritten = 0;
    int m_nSyncs = 0;
    int32_t m_nError = 0;
};

// Small reads (a TLS record at a time) fill the cache up to its limit and
// no further: memory stays bounded by the cache, not by the read size.
TEST(FileWriter, SmallWritesStayWithinTheCache) {
    NetworkThread thread;
    ASSERT_TRUE(thread.Start());
    ClosureTarget control(&thread);
    TempDir dir;
    Recorder recorder;
    const int64_t limit = 2 * 1024 * 1024;
    std::string chunk(16 * 1024 - 1, 'x');
    int64_t offset = 0;
    size_t buffers = 0;
    int32_t closed = -1;
    control.RunSync([&] {
        FileWriter writer(&thread, dir.File("out.bin"), limit, &recorder);
        ASSERT_EQ(writer.Open(false, true), 0);
        // Nothing drains while this runs on the engine thread: the cache
        // only fills, as behind a slow disk.
        while (writer.CanAccept()) {
            writer.Write(offset, chunk.data(), chunk.size());
            offset += static_cast<int64_t>(chunk.size());
        }
        buffers = writer.Buffers();
        closed = writer.Close();
    });
    EXPECT_EQ(closed, 0);
    EXPECT_GE(offset, limit);
    EXPECT_LE(buffers, static_cast<size_t>(limit / FileWriter::kBufferSize + 2));
    EXPECT_EQ(recorder.m_nWritten, offset);
    EXPECT_EQ(FileSize(dir.File("out.bin")), offset);
    EXPECT_EQ(recorder.m_nSyncs, 1);
}

}  // namespace
