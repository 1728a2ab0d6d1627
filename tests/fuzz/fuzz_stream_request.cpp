// The streaming server's side of a request: the head reader fed in two
// pieces, the request head parser and the Range reader with the answer it
// leads to over a size taken from the input, and the Host check.
// Input: one byte choosing the split, one byte choosing the size, then the
// bytes of the connection.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stream/request_head.h"
#include "url/http_message.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

struct Read {
    quarvel::RequestHeadReader::Status status;
    std::string head;
    size_t taken;
};

Read ReadHead(std::string_view first, std::string_view second) {
    quarvel::RequestHeadReader reader;
    size_t used = 0;
    quarvel::RequestHeadReader::Status status = reader.Feed(first, used);
    size_t taken = used;
    if (status == quarvel::RequestHeadReader::kMore) {
        Check(used == first.size());
        status = reader.Feed(second, used);
        taken += used;
    }
    return {status, reader.Head(), taken};
}

// A Host the server takes is one of its own names and, at most, a port:
// nothing an attacker's name could hide in.
void CheckHost(std::string_view host, uint16_t port) {
    if (!quarvel::IsLoopbackHost(host, port)) return;
    while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
    Check(host.size() <= std::string_view("127.0.0.1:65535").size());
    for (char c : host) {
        char lower = static_cast<char>(c | 0x20);
        Check((c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z') || c == '.' || c == ':' || c == '[' ||
              c == ']');
    }
}

void CheckAnswer(const quarvel::ByteRangeSpec& spec, int64_t size) {
    quarvel::RangeAnswer answer = quarvel::ResolveRange(spec, size);
    Check(answer.m_nStatus == 200 || answer.m_nStatus == 206 || answer.m_nStatus == 416);
    if (answer.m_nStatus == 416) return;
    // Whatever was asked, the body lies inside the representation and its
    // length is what Content-Length will say.
    Check(answer.m_nFirst >= 0 && answer.m_nLast < size && answer.Length() >= 0);
    Check(answer.m_nStatus == 206 || (answer.m_nFirst == 0 && answer.m_nLast == size - 1));
    Check(answer.m_nStatus != 206 || answer.Length() >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    size_t cut = data[0] % (input.size() + 1);
    // Sizes near the interesting edges: empty, tiny, and near 2^63.
    static constexpr int64_t kSizes[] = {0, 1, 2, 10, 1000, 1048576, INT64_MAX - 1, INT64_MAX};
    int64_t representation = kSizes[data[1] % (sizeof(kSizes) / sizeof(kSizes[0]))];

    Read whole = ReadHead(input, {});
    Read split = ReadHead(input.substr(0, cut), input.substr(cut));
    Check(whole.status == split.status && whole.head == split.head && whole.taken == split.taken);
    Check(whole.head.size() < quarvel::RequestHeadReader::kMaxHead);
    Check(whole.taken <= input.size());
    if (whole.status == quarvel::RequestHeadReader::kDone) {
        Check(whole.head.ends_with("\n\n") || whole.head == "\n");
        quarvel::HttpRequestHead request;
        if (request.Parse(whole.head)) {
            if (request.Has("Range")) CheckAnswer(quarvel::ParseRangeHeader(request.Header("Range")), representation);
            CheckHost(request.Header("Host"), static_cast<uint16_t>(8000 + data[1]));
        }
    }
    CheckHost(input, static_cast<uint16_t>(8000 + data[1]));
    // The Range reader alone, on the raw bytes.
    CheckAnswer(quarvel::ParseRangeHeader(input), representation);
    return 0;
}
