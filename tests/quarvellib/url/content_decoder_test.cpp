#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "core/engine_settings.h"
#include "core/error_codes.h"
#include "quarvellib/url/source_harness.h"
#include "support/nginx_server.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "url/content_decoder.h"
#include "url/http_source_connection.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

constexpr int kGzipBits = 15 + 16;
constexpr int kZlibBits = 15;
constexpr int kRawBits = -15;

std::string Compress(const std::string& data, int bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Text that compresses well, with a random stretch that does not, so the
// inflated output spans several pieces of the decoder.
std::string Sample() {
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + " of the sample body\n";
    std::mt19937 random(5);
    for (int i = 0; i < 50000; ++i) text[100000 + i] = static_cast<char>(random());
    return text;
}

struct Decoded {
    std::string out;
    bool done = false;
    int32_t error = 0;
    size_t largestPiece = 0;
};

Decoded Decode(ContentDecoder::Coding coding, const std::string& input, size_t piece) {
    ContentDecoder decoder(coding);
    Decoded result;
    for (size_t at = 0; at < input.size(); at += piece) {
        bool going = decoder.Feed(std::string_view(input).substr(at, piece), [&](const char* data, size_t length) {
            result.out.append(data, length);
            result.largestPiece = std::max(result.largestPiece, length);
            return true;
        });
        if (!going) break;
    }
    result.done = decoder.Done();
    result.error = decoder.GetError();
    return result;
}

TEST(ContentDecoderTest, InflatesEveryCodingInAnySplit) {
    const std::string sample = Sample();
    struct Coding {
        const char* name;
        ContentDecoder::Coding coding;
        int bits;
    };
    // "deflate" is sent raw by many servers and as zlib data by others.
    const Coding codings[] = {
        {"gzip", ContentDecoder::kGzip, kGzipBits},
        {"raw deflate", ContentDecoder::kDeflate, kRawBits},
        {"zlib deflate", ContentDecoder::kDeflate, kZlibBits},
    };
    for (const Coding& c : codings) {
        SCOPED_TRACE(c.name);
        const std::string compressed = Compress(sample, c.bits);
        for (size_t piece : {compressed.size(), size_t{1}, size_t{2}, size_t{4093}}) {
            Decoded d = Decode(c.coding, compressed + "trailing bytes are ignored", piece);
            EXPECT_TRUE(d.done) << piece;
            EXPECT_EQ(d.error, 0) << piece;
            EXPECT_TRUE(d.out == sample) << piece;
            EXPECT_LE(d.largestPiece, ContentDecoder::kOutputPiece);
        }
        Decoded empty = Decode(c.coding, Compress("", c.bits), 1);
        EXPECT_TRUE(empty.done);
        EXPECT_TRUE(empty.out.empty());
    }
}

TEST(ContentDecoderTest, CorruptAndTruncatedData) {
    const std::string sample = Sample();
    std::string gzip = Compress(sample, kGzipBits);
    std::string badHeader = gzip;
    badHeader[0] = 'x';
    std::string badTrailer = gzip;
    badTrailer[badTrailer.size() - 5] ^= 1;  // the CRC
    std::string raw = Compress(sample, kRawBits);
    std::string badBlock = raw;
    badBlock[0] = static_cast<char>(0x07);  // block type 3 does not exist
    for (const auto& [coding, input] : {std::pair{ContentDecoder::kGzip, badHeader},
                                        std::pair{ContentDecoder::kGzip, badTrailer},
                                        std::pair{ContentDecoder::kDeflate, badBlock}}) {
        Decoded d = Decode(coding, input, 1000);
        EXPECT_FALSE(d.done);
        EXPECT_EQ(d.error, kErrorZlibInflateFailed);
    }
    ContentDecoder truncated(ContentDecoder::kGzip);
    EXPECT_TRUE(truncated.Complete());  // nothing yet: an empty body is whole
    truncated.Feed(std::string_view(gzip).substr(0, gzip.size() / 2), [](const char*, size_t) { return true; });
    EXPECT_FALSE(truncated.Failed());
    EXPECT_FALSE(truncated.Complete());
}

TEST(ContentDecoderTest, StopsWhenTheReceiverStops) {
    const std::string sample = Sample();
    const std::string gzip = Compress(sample, kGzipBits);
    ContentDecoder decoder(ContentDecoder::kGzip);
    size_t calls = 0;
    EXPECT_FALSE(decoder.Feed(gzip, [&](const char*, size_t) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2u);
    EXPECT_FALSE(decoder.Failed());
}

TEST(ContentDecoderTest, CodingFollowsWhatTheRequestOffered) {
    struct Case {
        std::string acceptName, accept, encoding;
        ContentDecoder::Coding coding;
    };
    const Case cases[] = {
        {"Accept-Encoding", "gzip", "gzip", ContentDecoder::kGzip},
        {"accept-encoding", "GZIP, deflate", "x-gzip", ContentDecoder::kGzip},
        {"Accept-Encoding", "deflate", "Deflate", ContentDecoder::kDeflate},
        {"Accept-Encoding", "gzip", "br", ContentDecoder::kIdentity},
        {"Accept-Encoding", "br", "gzip", ContentDecoder::kIdentity},
        {"", "", "gzip", ContentDecoder::kIdentity},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        if (!c.acceptName.empty()) request.SetHeader(c.acceptName, c.accept);
        HttpResponseHead head;
        ASSERT_TRUE(head.Parse("HTTP/1.1 200 OK\r\nContent-Encoding: " + c.encoding + "\r\n\r\n"));
        EXPECT_EQ(ContentDecoder::CodingFor(request, head), c.coding) << c.accept << " / " << c.encoding;
    }
}

// ---- bodies from servers ----

class DecodingSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        EngineSettings::Instance().ResetForTest();
        // One quick retry keeps the error cases short.
        EngineSettings::Instance().SetRetryTimes(1);
        EngineSettings::Instance().SetRetryInterval(1);
    }
    void TearDown() override { EngineSettings::Instance().ResetForTest(); }

    static UrlDataSource Source(const std::string& url, const std::string& accept) {
        UrlDataSource data;
        data.m_strUrl = url;
        if (!accept.empty()) data.m_mapHeaders["Accept-Encoding"] = accept;
        return data;
    }
};

TEST_F(DecodingSourceTest, CompressedBodiesFromNginx) {
    TempDir root;
    const std::string sample = Sample();
    WriteFile(root.File("text.txt"), sample);
    RunCommand({"mkdir", "-p", root.File("coded")});
    WriteFile(root.File("coded/text.deflate"), Compress(sample, kRawBits));
    WriteFile(root.File("coded/text.zlib"), Compress(sample, kZlibBits));
    NginxServer server(root.Path(),
                       "gzip on;\ngzip_types *;\ngzip_min_length 1;\n"
                       "location /coded/ { gzip off; add_header Content-Encoding deflate; }\n");
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";

    struct Case {
        std::string path, accept, encoding;
        std::string body;
    };
    const Case cases[] = {
        {"/text.txt", "gzip", "gzip", sample},  // compressed on the fly, chunked
        // Content-Length counts the compressed bytes.
        {"/coded/text.deflate", "gzip, deflate", "deflate", sample},
        {"/coded/text.zlib", "deflate", "deflate", sample},
        // Not offered: the bytes are passed on as they came.
        {"/coded/text.deflate", "", "deflate", Compress(sample, kRawBits)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.accept);
        SourceHarness<HttpSourceConnection> h;
        ASSERT_EQ(h.Run(Source(server.Url(c.path), c.accept)), 0);
        EXPECT_EQ(h.m_pConnection->Response().Header("Content-Encoding"), c.encoding);
        EXPECT_EQ(h.m_strBody.size(), c.body.size());
        EXPECT_TRUE(h.m_strBody == c.body);
        EXPECT_FALSE(h.m_bGap);
        // The wire length of a decoded body says nothing of the file's.
        EXPECT_EQ(h.m_nLength, c.accept.empty() ? static_cast<int64_t>(c.body.size()) : -1);
    }
}

TEST_F(DecodingSourceTest, CutOrCorruptCompressedBodiesAreErrors) {
    const std::string sample = Sample();
    const std::string gzip = Compress(sample, kGzipBits);
    const std::string half = gzip.substr(0, gzip.size() / 2);
    std::string corrupt = gzip;
    corrupt[3] = static_cast<char>(0xe0);  // reserved header flags
    struct Case {
        const char* name;
        std::string reply;
        int32_t expected;
    };
    // A cut after some output is retried from where it stopped; this server
    // then ignores the range, which ends the source's splitting. A cut or
    // fault before any output repeats on the retry.
    const Case cases[] = {
        {"length ends inside the stream",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(half.size()) + "\r\n\r\n" +
             half,
         kErrorHttpPartialContentNotSupported},
        // No framing but the compressed stream's own end: a close before it
        // is no success, even with the size unknown.
        {"close inside the stream", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + half,
         kErrorHttpPartialContentNotSupported},
        {"length ends inside the header", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\n" +
             gzip.substr(0, 5), kErrorZlibInflateFailed},
        {"corrupt", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + corrupt, kErrorZlibInflateFailed},
        {"whole, close-delimited", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gzip, 0},
    };
    for (const Case& c : cases) {
        ScriptedServer server([&](ScriptedServer::Connection& conn) { conn.Send(c.reply); });
        SourceHarness<HttpSourceConnection> h;
        EXPECT_EQ(h.Run(Source(server.Url("/f"), "gzip")), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_TRUE(h.m_strBody == sample) << c.name;
        }
        if (c.expected == kErrorHttpPartialContentNotSupported) {
            // A cut compressed body is never resumed by a range of its
            // decoded bytes: the source goes back to its owner to be
            // fetched again from byte zero.
            EXPECT_EQ(server.Requests().size(), 1u) << c.name;
            EXPECT_EQ(h.m_source.m_nRangeSupport, kRangesUnsupported) << c.name;
            EXPECT_EQ(h.m_pConnection->GetError(), kErrorZlibInflateFailed) << c.name;  // cut before its end
            EXPECT_TRUE(h.m_strBody == sample.substr(0, h.m_strBody.size())) << c.name;
        }
    }
}

}  // namespace

namespace {

// An owner whose cache holds 1 MiB: past that it takes nothing until the
// "disk" (a message on the engine thread) has emptied it.
class SlowDiskHarness : public SourceHarness<HttpSourceConnection> {
public:
    static constexpr size_t kCache = 1024 * 1024;

    size_t OnConnectionData(SourceConnection* c, int64_t offset, const char* data, size_t length) override {
        m_nCached += length;
        m_nMostCached = std::max(m_nMostCached, m_nCached);
        m_nTotal += length;
        m_bAllZero = m_bAllZero && std::all_of(data, data + length, [](char b) { return b == 0; });
        (void)c, (void)offset;
        return length;
    }
    bool CanAcceptData() override {
        if (m_nCached < kCache) return true;
        if (!m_bDrainQueued) {
            m_bDrainQueued = true;
            m_control.RunAsync([this] {
                m_bDrainQueued = false;
                m_nCached = 0;
                ++m_nDrains;
                if (m_pConnection) m_pConnection->Resume();
            });
        }
        return false;
    }

    size_t m_nCached = 0, m_nMostCached = 0, m_nTotal = 0;
    int m_nDrains = 0;
    bool m_bDrainQueued = false;
    bool m_bAllZero = true;
};

// A small body that inflates to 64 MiB once took as much memory: the
// decoder must wait for the owner's cache like any other body.
TEST_F(DecodingSourceTest, ABodyThatInflatesHugelyWaitsForTheDisk) {
    const size_t inflated = 64 * 1024 * 1024;
    const std::string bomb = Compress(std::string(inflated, '\0'), kGzipBits);
    ASSERT_LT(bomb.size(), 100u * 1024);
    ScriptedServer server([&](ScriptedServer::Connection& conn) {
        conn.Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                  "\r\n\r\n" + bomb);
    });
    SlowDiskHarness h;
    ASSERT_EQ(h.Run(Source(server.Url("/f"), "gzip")), 0);
    EXPECT_EQ(h.m_nTotal, inflated);
    EXPECT_TRUE(h.m_bAllZero);
    EXPECT_GE(h.m_nDrains, 32);
    // The cache plus at most one piece of decoder output.
    EXPECT_LE(h.m_nMostCached, SlowDiskHarness::kCache + ContentDecoder::kOutputPiece);
}

}  // namespace
