// Response and request head parsing, and the head reader fed in two pieces.
// Input: one byte choosing the split, then the bytes of the stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/http_head_reader.h"
#include "url/http_message.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

struct Read {
    bool done;
    int32_t error;
    std::string head;
    size_t taken;
};

// Feeds the second piece only when the reader took all of the first. It returns whether a head was
// completed, the error, the head text and the total bytes taken. For example, if the head ends at
// byte 30 of a 50-byte first piece, taken is 30 and the second piece is never fed.
Read ReadHead(std::string_view first, std::string_view second) {
    quarvel::HttpHeadReader reader;
    size_t taken = reader.Feed(first);
    Check(taken <= first.size());
    // Bytes left over from the first piece are body, never given again.
    if (taken == first.size()) taken += reader.Feed(second);
    return {reader.Done(), reader.GetError(), reader.Head(), taken};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The cut falls anywhere from 0 to the input's size. For example, a first byte of 7 with 5
    // input bytes gives 7 % 6 = 1.
    size_t cut = data[0] % (input.size() + 1);

    quarvel::HttpResponseHead response;
    if (response.Parse(input)) {
        Check(response.m_strRaw == input);
        Check(response.m_nContentLength >= -1);
        Check(response.ContentLength() >= -1);
        // A Content-Range header must be present exactly when a range total was read.
        Check(response.Has("Content-Range") == (response.m_nRangeTotal >= 0));
        for (const auto& [name, value] : response.m_mapHeaders) Check(response.Has(name));
    }
    quarvel::HttpRequestHead request;
    if (request.Parse(input)) {
        Check(!request.m_strMethod.empty() && !request.m_strTarget.empty());
        Check(request.m_url.m_strPath.starts_with('/'));
    }

    // Splitting the stream must change neither the outcome nor the number of bytes taken.
    Read whole = ReadHead(input, {});
    Read split = ReadHead(input.substr(0, cut), input.substr(cut));
    Check(whole.done == split.done && whole.error == split.error && whole.head == split.head);
    Check(whole.taken == split.taken);
    Check(whole.head.size() <= quarvel::HttpHeadReader::kMaxHead);
    if (whole.done) {
        Check(whole.head.ends_with("\n\n") || whole.head.ends_with("\r\n\r\n"));
        // A finished head is a prefix of the input, and the reader took exactly its bytes.
        Check(input.starts_with(whole.head) && whole.taken == whole.head.size());
        quarvel::HttpResponseHead head;
        // The result is unchecked; this only runs the response parser over the reader's head.
        head.Parse(whole.head);
    }
    return 0;
}
