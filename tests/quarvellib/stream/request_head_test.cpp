// The streaming server's request-head reader and its Range header rules.
#include <gtest/gtest.h>

#include <string>

#include "stream/request_head.h"

using namespace quarvel;

namespace {

// Gives the reader the whole input at once and ignores how many bytes it took.
RequestHeadReader::Status FeedAll(RequestHeadReader& reader, const std::string& bytes) {
    size_t used = 0;
    return reader.Feed(bytes, used);
}

TEST(RequestHeadReaderTest, LineEndsAndLimits) {
    // In the long-line case 1023 characters of the line are kept, "X: " plus 1020 letters, and the
    // rest of the line is dropped.
    struct Case {
        const char* m_szName;
        std::string m_strInput;
        RequestHeadReader::Status m_nStatus;
        std::string m_strHead;
    } cases[] = {
        {"CR LF", "GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", RequestHeadReader::kDone, "GET / HTTP/1.1\nHost: a\n\n"},
        {"bare LF", "GET / HTTP/1.1\nHost: a\n\n", RequestHeadReader::kDone, "GET / HTTP/1.1\nHost: a\n\n"},
        {"bare CR ends a line", "GET / HTTP/1.1\rHost: a\r\n\r\n", RequestHeadReader::kDone, "GET / HTTP/1.1\nHost: a\n\n"},
        {"unfinished", "GET / HTTP/1.1\r\nHost: a\r\n", RequestHeadReader::kMore, ""},
        {"long line cut at 1023", "GET / HTTP/1.1\nX: " + std::string(3000, 'a') + "\n\n", RequestHeadReader::kDone,
         "GET / HTTP/1.1\nX: " + std::string(1020, 'a') + "\n\n"},
        {"4096 bytes without an end", "GET / HTTP/1.1\n" + std::string(8, 'x') + [] {
             // The request line (15 bytes) plus 8 bytes plus eight lines of 601 bytes comes to
             // 4831 bytes with no blank line, so the reader must give up instead of waiting for
             // more.
             std::string lines;
             for (int i = 0; i < 8; ++i) lines += std::string(600, 'h') + "\n";
             return lines;
         }(), RequestHeadReader::kOverflow, ""},
        {"an end past 4096 bytes", [] {
             // Adds 508-byte lines until the head passes 4100 bytes, so a blank line does come,
             // but only after the limit.
             std::string head = "GET / HTTP/1.1\n";
             while (head.size() < 4100) head += "X-Pad: " + std::string(500, 'p') + "\n";
             return head + "\n";
         }(), RequestHeadReader::kOverflow, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_szName);
        RequestHeadReader reader;
        EXPECT_EQ(FeedAll(reader, c.m_strInput), c.m_nStatus);
        // The head is checked only when the reader is done; it comes back with every line ended by
        // a single LF.
        if (c.m_nStatus == RequestHeadReader::kDone) EXPECT_EQ(reader.Head(), c.m_strHead);
    }
}

TEST(RequestHeadReaderTest, StopsTakingBytesAtTheEndOfTheHead) {
    RequestHeadReader reader;
    std::string input = "GET / HTTP/1.1\r\n\r\nrest";
    size_t used = 0;
    EXPECT_EQ(reader.Feed(input, used), RequestHeadReader::kDone);
    // The head ends after the four bytes of the final CR LF pair, so "rest", also four bytes, is
    // left unused for whatever follows the head.
    EXPECT_EQ(used, input.size() - 4);
}

// Every header is resolved against a 10-byte file; first and last are checked only for answers
// other than 416.
TEST(RangeTest, RangesAsRfc7233ReadsThemOverTenBytes) {
    struct Case {
        const char* m_szValue;  // null: no Range header
        int32_t m_nStatus;
        int64_t m_nFirst;
        int64_t m_nLast;
    } cases[] = {
        {nullptr, 200, 0, 9},
        {"bytes=4-", 206, 4, 9},
        {"bytes=2-5", 206, 2, 5},
        {"bytes=0-0", 206, 0, 0},          // the first byte, not the whole file
        {"bytes=5-100", 206, 5, 9},        // a last byte past the end is the end
        {"bytes=-3", 206, 7, 9},           // the last three bytes
        {"bytes=-30", 206, 0, 9},
        {"bytes=9-9", 206, 9, 9},
        {"bytes=10-", 416, 0, -1},         // starts past the end
        {"bytes=10-20", 416, 0, -1},
        {"bytes=-0", 416, 0, -1},
        {" Bytes = 1 - 2 ", 206, 1, 2},
        {"bytes=5-2", 200, 0, 9},          // invalid: ignored
        {"bytes=0-1,5-6", 200, 0, 9},      // several: the whole file instead
        {"items=0-1", 200, 0, 9},
        {"bytes=abc", 200, 0, 9},
        {"bytes=99999999999999999999-", 200, 0, 9},
        {"bytes=", 200, 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_szValue ? c.m_szValue : "(none)");
        // A default ByteRangeSpec is what the test uses for a request without a Range header.
        ByteRangeSpec spec = c.m_szValue ? ParseRangeHeader(c.m_szValue) : ByteRangeSpec();
        RangeAnswer answer = ResolveRange(spec, 10);
        EXPECT_EQ(answer.m_nStatus, c.m_nStatus);
        if (answer.m_nStatus != 416) {
            EXPECT_EQ(answer.m_nFirst, c.m_nFirst);
            EXPECT_EQ(answer.m_nLast, c.m_nLast);
        }
    }
    // An empty file: the whole of it is nothing; any range misses.
    EXPECT_EQ(ResolveRange(ByteRangeSpec(), 0).Length(), 0);
    EXPECT_EQ(ResolveRange(ParseRangeHeader("bytes=0-"), 0).m_nStatus, 416);
}

}  // namespace
