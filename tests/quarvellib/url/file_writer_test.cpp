#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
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

namespace {

// What may already sit under the temporary name: the writer never writes,
// creates or truncates through it, and leaves the other file as it was.
TEST(FileWriter, NeverWritesThroughWhatWasPlantedUnderItsName) {
    struct Case {
        const char* name;
        bool resuming;      // open the existing file (mustExist) or start afresh
        std::string plant;  // "symlink", "hardlink", "directory"
        int32_t error;      // of Open; 0 when it opens a file of its own
    };
    const Case cases[] = {
        {"fresh over a link", false, "symlink", 0},
        {"fresh over a second name", false, "hardlink", 0},
        {"fresh over a folder", false, "directory", EISDIR},
        {"resume through a link", true, "symlink", ELOOP},
        {"resume through a second name", true, "hardlink", EMLINK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, elsewhere;
        const std::string path = dir.File("f.bin.tmp"), victim = elsewhere.File("victim");
        WriteFile(victim, "precious");
        int planted = c.plant == "symlink"    ? symlink(victim.c_str(), path.c_str())
                      : c.plant == "hardlink" ? link(victim.c_str(), path.c_str())
                                              : mkdir(path.c_str(), 0755);
        ASSERT_EQ(planted, 0);
        NetworkThread thread;
        ASSERT_TRUE(thread.Start());
        Recorder recorder;
        ClosureTarget control(&thread);
        std::unique_ptr<FileWriter> writer;
        Win32Event closed;
        int32_t closeError = -1;
        control.RunSync([&] {
            writer = std::make_unique<FileWriter>(&thread, path, 1 << 20, &recorder);
            EXPECT_EQ(writer->Open(c.resuming, !c.resuming), c.error);
            if (c.error == 0) {
                writer->Write(0, "new", 3);
                writer->CloseAsync(3, [&](int32_t error) {
                    closeError = error;
                    closed.Set();
                });
            }
        });
        if (c.error == 0) {
            ASSERT_TRUE(closed.WaitFor(20000));
            EXPECT_EQ(closeError, 0);
        }
        control.RunSync([&] { writer.reset(); });
        thread.Stop();
        EXPECT_EQ(ReadFile(victim), "precious");
        if (c.error == 0) {
            EXPECT_EQ(ReadFile(path), "new");
        }
    }
}

}  // namespace
