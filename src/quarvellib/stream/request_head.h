#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarvel {

// Collects a request head byte by byte, as the streaming server reads it.
// A line ends at LF, at CR LF, or at a CR followed by anything else (that
// byte starts the next line). A line is cut after 1023 bytes. Each line is
// kept with a single LF; the head ends at the first empty line and may not
// reach 4096 bytes.
class RequestHeadReader {
public:
    static constexpr size_t kMaxLine = 1023;
    static constexpr size_t kMaxHead = 4096;
    enum Status { kMore, kDone, kOverflow };

    Status Feed(char byte);
    // Feeds until the head is done or has failed; `used` is how many bytes
    // were taken.
    Status Feed(std::string_view bytes, size_t& used);
    const std::string& Head() const { return m_strHead; }
    Status Current() const { return m_status; }

private:
    Status EndLine();

    std::string m_strHead;
    std::string m_strLine;
    bool m_bAfterCr = false;
    Status m_status = kMore;
};

// A Range header as RFC 7233 reads it, for one range of bytes.
struct ByteRangeSpec {
    enum Kind { kNone, kFromTo, kSuffix };
    Kind m_nKind = kNone;  // kNone: absent, or to be ignored (another unit, several ranges, bad syntax)
    int64_t m_nFirst = 0;
    int64_t m_nLast = -1;    // -1: to the end
    int64_t m_nSuffix = 0;   // kSuffix: the last N bytes
};

ByteRangeSpec ParseRangeHeader(std::string_view value);

// What to send for a range over a representation of `size` bytes.
struct RangeAnswer {
    int32_t m_nStatus = 200;  // 200, 206 or 416
    int64_t m_nFirst = 0;
    int64_t m_nLast = -1;     // inclusive; first - 1 for an empty body
    int64_t Length() const { return m_nLast - m_nFirst + 1; }
};

RangeAnswer ResolveRange(const ByteRangeSpec& range, int64_t size);

// A Host header naming this server: 127.0.0.1, localhost or [::1] in any
// case, then nothing or ":" and the server's own port. A page whose name an
// attacker points at 127.0.0.1 (DNS rebinding) sends its own name, and
// "localhost:1@evil.example" is no port at all.
bool IsLoopbackHost(std::string_view host, uint16_t port);

}  // namespace quarvel
