/*
 * Tests the HTTP message layer: building requests, parsing response and request heads, the
 * incremental head reader and the chunked body decoder. Most tests are tables of cases run through
 * one loop. Each case for the reader and the decoder is fed whole, then split in two at every
 * offset, then byte by byte, and all of these must give the same result. That checks that no state
 * is lost between Feed calls. Heads are checked both through their parsed fields and through the
 * raw text they keep.
 */
#include "url/http_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "url/chunked_decoder.h"
#include "url/http_head_reader.h"

namespace quarvel {
namespace {

// --- Requests ----------------------------------------------------------------

TEST(HttpRequestTest, HeadersSerialiseOnceInByteOrder) {
    HttpRequest request;
    // The path holds a space and parentheses, which the expected request line shows
    // percent-encoded, while the existing "%41" in the query is passed through unchanged.
    ASSERT_TRUE(request.m_url.Parse("http://h.example/dir/a b(1).zip?x=1&y=%41"));
    request.SetHeader("User-Agent", "Engine/1");
    request.SetHeader("Host", "h.example");
    request.SetHeader("x-lower", "1");
    request.SetHeader("Accept", "*/*");
    // An extra header named like a built-in one takes its place.
    request.SetHeader("User-Agent", "Mine/2");
    // Headers come out sorted by byte order, so the capitalised names come before "x-lower"
    // because uppercase ASCII sorts before lowercase. "User-Agent" appears once, with the value
    // set last.
    EXPECT_EQ(request.Serialize(),
              "GET /dir/a%20b%281%29.zip?x=1&y=%41 HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Host: h.example\r\n"
              "User-Agent: Mine/2\r\n"
              "x-lower: 1\r\n"
              "\r\n");
}

TEST(HttpRequestTest, RequestLineMethodAndTarget) {
    struct Case {
        int32_t method;
        bool absolute;
        std::string expected;
    };
    // Method 0 gives GET and 1 gives POST. An absolute target puts the scheme, the login, the host
    // and the port into the request line; otherwise only the path and the query appear.
    const Case cases[] = {
        {0, false, "GET /a%20b?q=1 HTTP/1.1\r\n"},
        {1, false, "POST /a%20b?q=1 HTTP/1.1\r\n"},
        {0, true, "GET http://u:p@h.example:8080/a%20b?q=1 HTTP/1.1\r\n"},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        ASSERT_TRUE(request.m_url.Parse("http://u:p@h.example:8080/a b?q=1"));
        request.m_nMethod = c.method;
        request.m_bAbsoluteTarget = c.absolute;
        EXPECT_EQ(request.RequestLine(), c.expected);
    }
}

// --- Response heads ----------------------------------------------------------

struct ResponseCase {
    std::string head;
    bool ok;
    // Every field after ok has a default, so failing cases give only the head and false, and
    // simple successes stop after the status.
    int32_t status = 0;
    // ContentLength() and m_nContentLength can differ. A 206 with "bytes 100-199/1000" gives
    // ContentLength() 1000 while the field keeps the header's 100. A chunked reply with
    // "Content-Length: 10" gives -1 against a field of 10.
    int64_t contentLength = -1;  // ContentLength()
    int64_t lengthField = -1;    // m_nContentLength
    bool chunked = false;
    std::string location = {};
    std::string dispositionName = {};
};

TEST(HttpResponseHeadTest, ParseTable) {
    // The int64 maximum must parse as a length, while the next value up, 9223372036854775808, is
    // rejected further down the table.
    const int64_t max = INT64_MAX;
    const ResponseCase cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, 200, 100, 100},
        {"HTTP/1.1 200 OK\nContent-Length: 100\n\n", true, 200, 100, 100},
        {"HTTP/1.0 404\r\n\r\n", true, 404},
        {"HTTP/1.1 206 Partial\r\nContent-Length: 100\r\nContent-Range: bytes 100-199/1000\r\n\r\n", true, 206,
         1000, 100},
        // Names are case-insensitive.
        {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", true, 200, 5, 5},
        {"HTTP/1.1 302 Found\r\nLOCATION: /x\r\n\r\n", true, 302, -1, -1, false, "/x"},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n", true, 200, -1, -1, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", true, 200, max, max},
        // Repeated lengths must agree; a transfer coding frames the body
        // whatever Content-Length says, and a final coding other than
        // chunked leaves the end to the close.
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", true, 200, 5, 5},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n", true, 200, 5, 5},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5,\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", true, 200, -1, -1, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n", true, 200, -1, 10, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 10\r\n\r\n", true, 200, -1, 10},
        {"HTTP/1.1 302 Found\r\nlocation:  /next?a=b:c \r\n\r\n", true, 302, -1, -1, false, "/next?a=b:c"},
        {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"a b.zip\"; size=3\r\n\r\n", true, 200,
         -1, -1, false, "", "a b.zip"},
        {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=x.zip; size=3\r\n\r\n", true, 200, -1, -1,
         false, "", "x.zip"},
        {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename='q;1.zip\r\n\r\n", true, 200, -1, -1,
         false, "", "q;1.zip"},
        {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\r\n\r\n", true, 200},
        // Framing: the head must end with its empty line.
        {"HTTP/1.1 200 OK\r\n", false},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", false},
        {"HTTP/1.1 200 OK\r\n\r\nbody", false},
        {"\n\n", false},
        // Status line and header lines.
        {"HTTP/1.1 OK\r\n\r\n", false},
        {"HTTP/1.1\r\n\r\n", false},
        {"HTTP/1.1 99999999999 Big\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", false},
        // A folded line (obs-fold) and names that are not tokens.
        {"HTTP/1.1 200 OK\r\nX-A: 1\r\n continued\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nX-A: 1\r\n\tContent-Length: 9\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\n: 5\r\n\r\n", false},
        // Lengths that are not a count from 0 to the int64 maximum.
        {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", false},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 0-1/99999999999999999999\r\n\r\n", false},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 0-99999999999999999999/5\r\n\r\n", false},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 0-9\r\n\r\n", false},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes * 1000\r\n\r\n", false},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes */\r\n\r\n", false},
        // The unsatisfied-range form of a 416 carries only the total.
        {"HTTP/1.1 416 R\r\nContent-Range: bytes */1000\r\n\r\n", true, 416, 1000},
    };
    for (const ResponseCase& c : cases) {
        // Names the failing head in the test output, since every case shares one loop.
        SCOPED_TRACE(c.head);
        HttpResponseHead head;
        // ASSERT stops the whole test on a wrong parse result, so the field checks below never run
        // against a head in an unexpected state.
        ASSERT_EQ(head.Parse(c.head), c.ok);
        // Rejected heads are checked only for the false result; their fields are not specified.
        if (!c.ok) continue;
        // The raw text is kept byte for byte, including LF-only line ends.
        EXPECT_EQ(head.m_strRaw, c.head);
        EXPECT_EQ(head.m_nStatus, c.status);
        EXPECT_EQ(head.ContentLength(), c.contentLength);
        EXPECT_EQ(head.m_nContentLength, c.lengthField);
        EXPECT_EQ(head.m_bChunked, c.chunked);
        EXPECT_EQ(head.m_strLocation, c.location);
        EXPECT_EQ(head.m_strDispositionName, c.dispositionName);
    }
}

TEST(HttpResponseHeadTest, KeepsEveryHeaderInOrder) {
    HttpResponseHead head;
    ASSERT_TRUE(head.Parse("HTTP/1.1 206 Partial Content\r\n"
                           "Set-Cookie: a=1\r\n"
                           "content-length: 5\r\n"
                           "Set-Cookie: b=2\r\n"
                           "Content-Range: bytes 100-199/1000\r\n"
                           "Empty:\r\n"
                           "\r\n"));
    // The three range fields come from "bytes 100-199/1000": first, last and total.
    EXPECT_EQ(head.m_nRangeFirst, 100);
    EXPECT_EQ(head.m_nRangeLast, 199);
    EXPECT_EQ(head.m_nRangeTotal, 1000);
    // With a repeated name, Header() returns the first value in arrival order.
    EXPECT_EQ(head.Header("Set-Cookie"), "a=1");
    EXPECT_EQ(head.m_mapHeaders.count("Set-Cookie"), 2u);
    EXPECT_EQ(head.Header("content-length"), "5");
    EXPECT_EQ(head.Header("CONTENT-LENGTH"), "5");
    // The lowercase count is also 2, so the header map compares names without regard to case.
    EXPECT_EQ(head.m_mapHeaders.count("set-cookie"), 2u);
    // A header with an empty value still counts as present.
    EXPECT_TRUE(head.Has("Empty"));
    EXPECT_TRUE(head.Has("Content-Length"));
    // A missing header also reads as an empty string, so only Has() tells it apart from "Empty:".
    EXPECT_EQ(head.Header("Missing"), "");

    // A second parse starts from nothing.
    ASSERT_TRUE(head.Parse("HTTP/1.1 200 OK\r\n\r\n"));
    // The range total, the length and the header map all return to their empty values, so Parse
    // clears what the earlier head left behind.
    EXPECT_EQ(head.m_nRangeTotal, -1);
    EXPECT_EQ(head.ContentLength(), -1);
    EXPECT_TRUE(head.m_mapHeaders.empty());
}

// --- Request heads (server side) --------------------------------------------

TEST(HttpRequestHeadTest, ParseTable) {
    struct Case {
        std::string head;
        bool ok;
        std::string target = {};
        std::string url = {};
        uint16_t port = 0;
    };
    // The target is kept as sent, and the URL is rebuilt from Host and the target. Without a port
    // in Host the port is 80, and a target without a leading slash gets one in the URL. The
    // rejected heads have an extra token, a doubled space, no version, a header without a colon,
    // or no closing empty line.
    const Case cases[] = {
        {"GET /movie.mp4?x=1 HTTP/1.1\nHost: 127.0.0.1:9000\nRange: bytes=100-\n\n", true, "/movie.mp4?x=1",
         "http://127.0.0.1:9000/movie.mp4?x=1", 9000},
        {"GET movie HTTP/1.1\r\nHost: h\r\n\r\n", true, "movie", "http://h/movie", 80},
        {"GET / HTTP/1.1 extra\r\nHost: h\r\n\r\n", false},
        {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", false},
        {"GET /\r\nHost: h\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost h\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        HttpRequestHead head;
        ASSERT_EQ(head.Parse(c.head), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(head.m_strMethod, "GET");
        EXPECT_EQ(head.m_strTarget, c.target);
        EXPECT_EQ(head.m_strVersion, "HTTP/1.1");
        EXPECT_EQ(head.m_url.m_strUrl, c.url);
        EXPECT_EQ(head.m_url.m_nPort, c.port);
    }
    HttpRequestHead head;
    // Reparses the first case, which passed above, to read a header that the table does not cover.
    ASSERT_TRUE(head.Parse(cases[0].head));
    EXPECT_EQ(head.Header("Range"), "bytes=100-");
}

// --- Head reader -------------------------------------------------------------

struct HeadResult {
    bool done = false;
    int32_t error = 0;
    std::string head;
    // These are the bytes that Feed left untaken after the head.
    std::string rest;  // bytes not taken: the start of the body

    // The defaulted comparison covers all four fields, so one EXPECT_EQ checks the whole outcome.
    bool operator==(const HeadResult&) const = default;
};

// One reader takes every piece in turn. Whatever a Feed call does not take is added to rest, so
// rest is the same however the input was split.
HeadResult ReadHead(const std::vector<std::string_view>& pieces) {
    HttpHeadReader reader;
    HeadResult result;
    for (std::string_view piece : pieces) {
        size_t taken = reader.Feed(piece);
        // If Feed ever reported more than it was given, substr below would throw
        // std::out_of_range.
        EXPECT_LE(taken, piece.size());
        result.rest += piece.substr(taken);
    }
    result.done = reader.Done();
    result.error = reader.GetError();
    result.head = reader.Head();
    return result;
}

// Feeds the input whole, in two pieces at every offset and byte by byte;
// every way must give the same result.
void ExpectHeadReadAnyHowAs(std::string_view input, const HeadResult& expected) {
    EXPECT_EQ(ReadHead({input}), expected);
    // The cut runs through input.size() inclusive, so a split with an empty first piece and one
    // with an empty last piece are both tried.
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(ReadHead({input.substr(0, cut), input.substr(cut)}), expected);
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < input.size(); ++i) bytes.push_back(input.substr(i, 1));
    EXPECT_EQ(ReadHead(bytes), expected);
}

TEST(HttpHeadReaderTest, EndsAtTheEmptyLineInAnySplit) {
    struct Case {
        std::string input;
        HeadResult expected;
    };
    // The head may end with CRLF CRLF, LF LF, or CRLF then a bare LF. "\r\n\r" is unfinished but
    // not an error, and a lone CR does not end a line. Head() returns the bytes held even when the
    // reader is not done.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nBODY\r\n\r\n", {true, 0, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", "BODY\r\n\r\n"}},
        {"HTTP/1.1 200 OK\nA: b\n\nBODY", {true, 0, "HTTP/1.1 200 OK\nA: b\n\n", "BODY"}},
        {"HTTP/1.1 200 OK\r\n\nBODY", {true, 0, "HTTP/1.1 200 OK\r\n\n", "BODY"}},
        {"HTTP/1.1 200 OK\r\n\r", {false, 0, "HTTP/1.1 200 OK\r\n\r", ""}},
        {"HTTP/1.1 200 OK\r\r\n", {false, 0, "HTTP/1.1 200 OK\r\r\n", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        ExpectHeadReadAnyHowAs(c.input, c.expected);
    }
}

TEST(HttpHeadReaderTest, LimitIs64KiB) {
    // The head limit is 65536 bytes.
    const size_t limit = HttpHeadReader::kMaxHead;
    ASSERT_EQ(limit, 65536u);  // servers send 8 KiB and more of headers
    const std::string line = "HTTP/1.1 200 OK\r\nX: ";
    // Exactly the limit with the end in the last byte is still a head.
    std::string fits = line + std::string(limit - line.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), limit);
    // One more filler byte makes 65537 bytes, so the end of the head falls one byte past the
    // limit.
    std::string over = line + std::string(limit - line.size() - 3, 'a') + "\r\n\r\n";
    // Whole, in pieces of 65535 bytes (the end comes in the last one), and
    // byte by byte.
    auto inPieces = [](const std::string& text, size_t size) {
        std::vector<std::string_view> pieces;
        for (size_t at = 0; at < text.size(); at += size) pieces.push_back(std::string_view(text).substr(at, size));
        return pieces;
    };
    const std::string withBody = fits + "BODY";
    // Sizes are the whole text, 65535 (so the end falls in the second piece) and 1.
    for (size_t size : {withBody.size(), limit - 1, size_t{1}}) {
        SCOPED_TRACE(size);
        // A head of exactly the limit is accepted, and "BODY" is left untaken.
        EXPECT_EQ(ReadHead(inPieces(withBody, size)), (HeadResult{true, 0, fits, "BODY"}));
        // Past the limit the reader takes exactly 65536 bytes and reports overflow, leaving only
        // the final LF in rest.
        EXPECT_EQ(ReadHead(inPieces(over, size)),
                  (HeadResult{false, kErrorBufferOverflow, over.substr(0, limit), over.substr(limit)}));
    }
}

// --- Chunked decoder ---------------------------------------------------------

struct ChunkedResult {
    std::string body;
    int32_t state = 0;
    int32_t error = 0;
    std::string rest;  // input bytes not taken

    bool operator==(const ChunkedResult&) const = default;
};

// Same shape as ReadHead: one decoder, decoded data appended to a single body across Feed calls,
// untaken bytes collected in rest.
ChunkedResult Decode(const std::vector<std::string_view>& pieces) {
    ChunkedDecoder decoder;
    ChunkedResult result;
    for (std::string_view piece : pieces) {
        size_t taken = decoder.Feed(piece, result.body);
        EXPECT_LE(taken, piece.size());
        result.rest += piece.substr(taken);
    }
    // The state tells which part of the chunk stream the last byte left the decoder in.
    result.state = decoder.GetState();
    result.error = decoder.GetError();
    return result;
}

void ExpectDecodedAnyHowAs(std::string_view input, const ChunkedResult& expected) {
    EXPECT_EQ(Decode({input}), expected);
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(Decode({input.substr(0, cut), input.substr(cut)}), expected);
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < input.size(); ++i) bytes.push_back(input.substr(i, 1));
    EXPECT_EQ(Decode(bytes), expected);
}

TEST(ChunkedDecoderTest, DecodesInAnySplit) {
    using S = ChunkedDecoder::State;
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    struct Case {
        std::string input;
        ChunkedResult expected;
    };
    // "1a" is 26 in hex, the number of letters. A chunk extension ";name=v" is skipped, trailer
    // lines are read and dropped, and "NEXT" after the end is left untaken. Uppercase hex is
    // accepted. The unfinished inputs stop in the data, after the data's CR, or in the trailer.
    const Case cases[] = {
        {"1a\r\n" + letters + "\r\n0\r\n\r\n", {letters, S::kStateDone, 0, ""}},
        {"3\r\nabc\r\n1;name=v\r\nd\r\n0\r\nT: 1\r\nU: 2\r\n\r\nNEXT", {"abcd", S::kStateDone, 0, "NEXT"}},
        {"A\r\n0123456789\r\n0\r\n\r\n", {"0123456789", S::kStateDone, 0, ""}},
        {"5\r\nhel", {"hel", S::kStateData, 0, ""}},
        {"5\r\nhello\r", {"hello", S::kStateDataEnd, 0, ""}},
        {"0\r\nT: 1\r\n", {"", S::kStateTrailer, 0, ""}},
        // The largest size that fits int64 is a size, not an error.
        {"7fffffffffffffff\r\nabc", {"abc", S::kStateData, 0, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        ExpectDecodedAnyHowAs(c.input, c.expected);
    }
}

TEST(ChunkedDecoderTest, ErrorsInAnySplit) {
    const int32_t bad = kErrorInvalidHttpChunkedResponse;
    struct Case {
        std::string input;
        std::string body;
        int32_t error;
    };
    // A body holds the data decoded before the error. The two 4096-byte cases overflow the line
    // buffer: one on a size line with no end, one on a trailer line.
    const Case cases[] = {
        {"5\r\nhelloXY0\r\n\r\n", "hello", bad},   // no CRLF after the data
        {"5\r\nhello\n0\r\n\r\n", "hello", bad},   // a bare LF there
        {"zz\r\n", "", bad},
        {"\r\n", "", bad},
        {"-5\r\nhello\r\n", "", bad},
        {"8000000000000000\r\n", "", bad},          // 2^63 does not fit int64
        {"10000000000000000\r\n", "", bad},         // 2^64 must not wrap to 0
        {"ffffffffffffffffffff\r\n", "", bad},
        {std::string(4096, '1'), "", kErrorBufferOverflow},
        {"1\r\nx\r\n0\r\n" + std::string(4096, 'T'), "x", kErrorBufferOverflow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        // The whole-input result, rest included, becomes the expected value for every split, so
        // errors too must not depend on how bytes arrive.
        ChunkedResult whole = Decode({c.input});
        EXPECT_EQ(whole.body, c.body);
        EXPECT_EQ(whole.state, ChunkedDecoder::kStateError);
        EXPECT_EQ(whole.error, c.error);
        ExpectDecodedAnyHowAs(c.input, whole);
    }
}

TEST(ChunkedDecoderTest, SizeLineOf4096BytesWithItsCrlfFits) {
    // Size line of 4094 bytes plus CRLF: 4096 bytes in the line buffer.
    std::string input = "1;" + std::string(4092, 'e') + "\r\nz\r\n0\r\n\r\n";
    // This passes, while 4096 hex digits with no line end overflow.
    ExpectDecodedAnyHowAs(input, {"z", ChunkedDecoder::kStateDone, 0, ""});
}

TEST(ChunkedDecoderTest, TakesNothingAfterTheEnd) {
    ChunkedDecoder decoder;
    std::string body;
    // 12 is the full length of "2\r\nok\r\n0\r\n\r\n" (3 + 4 + 3 + 2), so the decoder stops
    // exactly at the end of the stream.
    EXPECT_EQ(decoder.Feed("2\r\nok\r\n0\r\n\r\n", body), 12u);
    EXPECT_TRUE(decoder.Done());
    // Once done, Feed takes nothing and the body is left as it was.
    EXPECT_EQ(decoder.Feed("3\r\nmore\r\n", body), 0u);
    EXPECT_EQ(body, "ok");
    decoder.Reset();
    // After Reset the next stream decodes again and appends to the same body string. Six bytes are
    // taken, and the decoder is not done because no last chunk has come.
    EXPECT_EQ(decoder.Feed("1\r\n!\r\n", body), 6u);
    EXPECT_EQ(body, "ok!");
}

}  // namespace
}  // namespace quarvel
