// Plain HTTP bodies go from the socket to the file inside the kernel. These
// downloads run through the flat interface in this process, so the bytes
// the writers moved that way can be counted: each case checks that the
// body did take that path, and that the file is exact.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/engine_settings.h"
#include "core/piece_layout.h"
#include "net/network_settings.h"
#include "quarvel.h"
#include "support/nginx_server.h"
#include "support/resume_record_text.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "url/file_writer.h"

using namespace pellago::test;
using namespace std::chrono_literals;

namespace {

std::u16string U(const std::string& text) { return std::u16string(text.begin(), text.end()); }

struct Outcome {
    int32_t state;
    std::chrono::steady_clock::duration elapsed;
};

// Downloads `url` into dir/name with `connections` connections, resuming
// from `record` when one is given; generous bound, however slow the machine.
Outcome Download(const std::string& url, const std::string& dir, const std::string& name, int32_t connections,
             const std::string& record = "") {
    std::u16string wideUrl = U(url), wideDir = U(dir), wideName = U(name);
    QuarvelDataSource source = DataSourceCreate(wideUrl.data(), static_cast<int32_t>(wideUrl.size()));
    QuarvelTask task = TaskCreate(source);
    DataSourceDelete(source);
    TaskSetSaveDirectory(task, wideDir.data(), static_cast<int32_t>(wideDir.size()));
    TaskSetFileName(task, wideName.data(), static_cast<int32_t>(wideName.size()));
    TaskSetMaxConnections(task, connections);
    if (!record.empty()) {
        EXPECT_EQ(TaskSetResumeData(task, record.data(), static_cast<int32_t>(record.size())), 0);
    }
    auto start = std::chrono::steady_clock::now();
    TaskStart(task);
    auto end = start + 300s;
    int32_t state = TaskGetState(task);
    while (std::chrono::steady_clock::now() < end && state != QUARVEL_TASK_COMPLETED && state != QUARVEL_TASK_ERROR) {
        std::this_thread::sleep_for(20ms);
        state = TaskGetState(task);
    }
    Outcome run{state, std::chrono::steady_clock::now() - start};
    TaskDelete(task);
    return run;
}

class SplicedBodyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(EngineInitialize(), 0); }
    void TearDown() override {
        EngineShutdown();
        quarvel::EngineSettings::Instance().ResetForTest();
        quarvel::NetworkSettings::Instance().SetDownloadLimit(0);
    }
};

// Several connections, each splitting off the others' ranges, with the
// cache at its smallest so that pipes fill, go to the disk thread and come
// back for reuse many times; and once more under a rate limit, which the
// moves inside the kernel must keep to as reads do.
TEST_F(SplicedBodyTest, SeveralConnectionsFillTheFileExactlyWithinTheRateLimit) {
    TempDir www, out;
    constexpr int64_t kSize = 24 * 1024 * 1024 + 4321;
    WriteRandomFile(www.File("file.bin"), kSize, 71);
    WriteRandomFile(www.File("small.bin"), 4 * 1024 * 1024, 72);
    NginxServer server(www.Path());
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";
    SettingsSetWriteCacheSize(1);

    int64_t before = quarvel::FileWriter::SplicedTotal();
    EXPECT_EQ(Download(server.Url("/file.bin"), out.Path(), "file.bin", 4).state, QUARVEL_TASK_COMPLETED);
    EXPECT_EQ(Sha256OfFile(out.File("file.bin")), Sha256OfFile(www.File("file.bin")));
    // The head's read brings the first bytes of each body through memory.
    EXPECT_GE(quarvel::FileWriter::SplicedTotal() - before, kSize / 2);

    // 4 MiB at 1 MiB/s: the first second's allowance and three more refills
    // at the least. A slower machine only takes longer.
    SettingsSetMaxDownloadRate(1024 * 1024);
    before = quarvel::FileWriter::SplicedTotal();
    Outcome limited = Download(server.Url("/small.bin"), out.Path(), "small.bin", 4);
    EXPECT_EQ(limited.state, QUARVEL_TASK_COMPLETED);
    EXPECT_EQ(Sha256OfFile(out.File("small.bin")), Sha256OfFile(www.File("small.bin")));
    EXPECT_GE(quarvel::FileWriter::SplicedTotal() - before, 1024 * 1024);
    EXPECT_GE(limited.elapsed, 2500ms);
}

// A resumed download whose second half is on disk: the server answers with
// the whole file, but everything past the missing half is garbage. The
// connection must stop where the bytes on disk begin, however much the
// socket still holds.
TEST_F(SplicedBodyTest, BytesPastWhatIsMissingStayOutOfTheFile) {
    TempDir out;
    constexpr int64_t kSize = 8 * 1024 * 1024;
    WriteRandomFile(out.File("content"), kSize, 73);
    const std::string content = ReadFile(out.File("content"));
    quarvel::PieceLayout layout = quarvel::PieceLayout::ForUrl(kSize);
    const int64_t pieces = layout.PieceCount();
    const int64_t firstKept = pieces / 2;
    const int64_t kept = layout.PieceOffset(firstKept);

    // On disk: zeros where pieces are missing, the real bytes where they are done.
    WriteFile(out.File("f.bin.tmp"), std::string(static_cast<size_t>(kept), '\0') + content.substr(kept));
    std::string bitfield;
    for (int shift = 0; shift < 32; shift += 8) bitfield += static_cast<char>((pieces >> shift) & 0xff);
    std::string bits(static_cast<size_t>((pieces + 7) / 8), '\0');
    for (int64_t piece = firstKept; piece < pieces; ++piece) bits[piece / 8] |= static_cast<char>(0x80 >> (piece % 8));
    bitfield += bits;

    ScriptedServer server([&](ScriptedServer::Connection& c) {
        // One write: where the kernel cuts the stream has nothing to do
        // with where the bytes on disk begin.
        c.Send("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n" +
               content.substr(0, kept) + std::string(static_cast<size_t>(kSize - kept), 'X'));
    });
    std::string record = ResumeRecordText(server.Url("/f.bin"), out.File("f.bin.tmp"), kSize, bitfield);
    int64_t before = quarvel::FileWriter::SplicedTotal();
    EXPECT_EQ(Download(server.Url("/f.bin"), out.Path(), "f.bin", 1, record).state, QUARVEL_TASK_COMPLETED);
    EXPECT_GE(quarvel::FileWriter::SplicedTotal() - before, kept / 2);
    EXPECT_TRUE(ReadFile(out.File("f.bin")) == content);
}

}  // namespace
