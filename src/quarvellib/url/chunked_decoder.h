#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error_source.h"

namespace quarvel {

// Decodes the chunked transfer coding of HTTP/1.1 from bytes as a socket
// delivers them, in any split.
class ChunkedDecoder : public ErrorSource {
public:
    enum State : int32_t {
        kStateError = 0,
        kStateSizeLine = 1,
        kStateData = 2,
        kStateDataEnd = 3,  // the CRLF after chunk data
        kStateTrailer = 4,
        kStateDone = 5,
    };

    // Lines (size lines and trailers) may not reach this length without
    // their CRLF.
    static constexpr size_t kMaxLine = 4096;
    // Trailer fields are read and dropped; a server may not send more than
    // this of them.
    static constexpr size_t kMaxTrailer = 64 * 1024;

    // Appends the body bytes found in input to out and returns how many
    // input bytes it took. It stops after the final empty line (what follows
    // is not part of the body) and at an error: 10003002
    // INVALID_HTTP_CHUNKED_RESPONSE for a bad size line or a missing CRLF,
    // 10001010 BUFFER_OVERFLOW for an over-long line.
    size_t Feed(std::string_view input, std::string& out);

    State GetState() const { return m_nState; }
    bool Done() const { return m_nState == kStateDone; }
    bool Failed() const { return m_nState == kStateError; }
    void Reset();

private:
    bool ReadLine(std::string_view input, size_t& pos);
    void OnSizeLine();
    void Fail(int32_t code);

    State m_nState = kStateSizeLine;
    int64_t m_nRemaining = 0;  // bytes left in the current chunk
    size_t m_nTrailerBytes = 0;
    std::string m_strLine;
};

}  // namespace quarvel
