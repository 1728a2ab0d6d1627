#pragma once
#include <memory>
#include <string>

#include "net/stream.h"
#include "url/chunked_decoder.h"
#include "url/content_decoder.h"
#include "url/http_head_reader.h"
#include "url/http_message.h"
#include "url/source_connection.h"

namespace quarvel {

// A source connection speaking HTTP or HTTPS: one request per attempt
// ("Connection: close"), redirects followed in place, the body handed to
// the owner with its file offsets.
class HttpSourceConnection : public SourceConnection, private StreamOwner {
public:
    enum HttpState : int32_t {
        kIdle = 0,
        kConnecting = 1,
        kConnected = 2,
        kSendingRequest = 3,
        kReadingHead = 4,
        kReadingBody = 5,
    };
    static constexpr int kMaxRedirects = 20;
    // Seconds; a longer Retry-After is cut to this.
    static constexpr int64_t kMaxRetryAfter = 3600;
    // Bytes asked of one move from socket to pipe.
    static constexpr size_t kSpliceChunk = 1024 * 1024;

    HttpSourceConnection(NetworkThread* thread, UrlSource* source, SourceConnectionOwner* owner);
    ~HttpSourceConnection() override;

    void Start(int64_t position) override;

    int32_t HttpState() const { return m_nHttpState; }
    const HttpRequest& Request() const { return m_request; }
    const HttpResponseHead& Response() const { return m_head; }
    int32_t Redirects() const { return m_nRedirects; }

private:
    bool BuildRequest(int64_t position);
    // The wait a 429 or 503 asks for, in seconds (0 when none).
    int64_t RetryAfterSeconds() const;
    void SetHttpState(int32_t state);
    void CloseTransport() override;
    void SendRequest();

    // The shared read loop's hooks.
    Stream* ReadStream() override { return m_pStream.get(); }
    bool MustPause() override;
    // Reads an identity body straight into the owner's write cache.
    InPlaceRead ReadInPlace(size_t& budget) override;
    // Moves body bytes from the socket to the owner's file inside the kernel.
    InPlaceRead SpliceBody(size_t& budget);
    // `count` body bytes reached the owner: counted, and the body ends when it is all there.
    InPlaceRead BodyTaken(size_t count, size_t& budget);
    bool OnBytes(const char* data, size_t length) override;
    void OnEndOfStream() override;
    void OnFailure(int32_t code) override;

    // Each returns false when the connection stopped or was destroyed.
    bool OnHead();
    bool OnBody(const char* data, size_t length);
    bool DeliverBody(const char* data, size_t length);
    bool Decode(std::string_view input);
    bool ResumeHeld() override;
    void EndBody();
    void Redirect();

    void OnStreamConnected(Stream* stream) override;
    void OnStreamReadable(Stream* stream) override;
    void OnStreamWritable(Stream* stream) override;
    void OnStreamError(Stream* stream, int32_t code) override;

    int32_t m_nHttpState = kIdle;
    std::unique_ptr<Stream> m_pStream;
    HttpRequest m_request;
    std::string m_strOutgoing;  // serialised request and post data not yet written
    size_t m_nOutgoingSent = 0;
    HttpHeadReader m_headReader;
    HttpResponseHead m_head;
    std::unique_ptr<ChunkedDecoder> m_pChunked;
    std::unique_ptr<ContentDecoder> m_pDecoder;
    std::string m_strDecoded;
    int64_t m_nBodyRemaining = -1;  // -1 when only the end of stream ends the body
    int32_t m_nRedirects = 0;
    bool m_bSplice = false;  // this body may skip user space
};

}  // namespace quarvel
