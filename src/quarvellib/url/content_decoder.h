#pragma once
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error_source.h"
#include "url/http_message.h"

namespace quarvel {

// Inflates a gzip or deflate response body from bytes as they arrive, in
// any split.
class ContentDecoder : public ErrorSource {
public:
    enum Coding : int32_t { kIdentity = 0, kGzip = 1, kDeflate = 2 };
    // Receives inflated bytes; returns false to stop (the receiver may then
    // be gone, and so may the decoder).
    using Sink = std::function<bool(const char* data, size_t length)>;
    // Inflated output reaches the sink in pieces of at most this size, so a
    // small body that inflates hugely is never held in memory at once.
    static constexpr size_t kOutputPiece = 64 * 1024;

    // "gzip" and "x-gzip" are gzip, "deflate" is deflate, anything else is
    // left alone.
    static Coding CodingOf(std::string_view contentEncoding);
    // The coding to undo for a response: only when the request offered
    // gzip or deflate in an Accept-Encoding header.
    static Coding CodingFor(const HttpRequest& request, const HttpResponseHead& head);

    explicit ContentDecoder(Coding coding);
    ~ContentDecoder() override;
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // False with 10006001 ZLIB_INIT_FAILED when zlib cannot be set up.
    bool Init();
    // False when the sink stopped (do not touch the decoder then) or on an
    // error (Failed(), 10006002 ZLIB_INFLATE_FAILED). Bytes after the end of
    // the compressed stream are ignored.
    bool Feed(std::string_view input, const Sink& sink);

    enum FeedResult : int32_t { kFed, kHeld, kStopped, kFailed };
    // As above, but asks `mayProduce` before each piece of output: when it
    // says no, the input not yet inflated is kept (kHeld) and inflated
    // first by the next call, so a small body that inflates to gigabytes
    // waits for the disk instead of filling memory.
    FeedResult Feed(std::string_view input, const Sink& sink, const std::function<bool()>& mayProduce);
    bool HasHeld() const { return m_bHeld; }

    bool Done() const { return m_nState == kStateDone; }
    bool Failed() const { return m_nState == kStateError; }
    // Whether a body ending now is whole: nothing arrived, or the
    // compressed stream reached its end.
    bool Complete() const { return Done() || !m_bStarted; }

private:
    enum State : int32_t { kStateNew, kStateDetect, kStateRunning, kStateDone, kStateError };
    FeedResult Inflate(std::string_view input, const Sink& sink, const std::function<bool()>& mayProduce);
    void Fail(int32_t code);

    Coding m_nCoding;
    State m_nState = kStateNew;
    bool m_bStarted = false;
    z_stream m_z{};
    std::string m_strPrefix;  // deflate: the first two bytes, to tell zlib data from raw
    std::unique_ptr<char[]> m_pOutput;
    std::string m_strHeld;  // compressed input waiting for room downstream
    bool m_bHeld = false;   // paused: m_strHeld and zlib's own pending output
};

}  // namespace quarvel
