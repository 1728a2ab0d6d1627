#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/life_token.h"
#include "core/network_thread.h"
#include "net/stream.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace quarvel {

// How the server's certificate is checked.
struct TlsOptions {
    // Trusted in addition to the system store when not empty (PEM).
    std::string m_strCaFile;
    // Off only when asked for explicitly: no chain and no host name check.
    bool m_bVerifyPeer = true;
};

// A TLS client over another stream (TCP or a proxy tunnel). OpenSSL works
// on memory buffers, so the records travel through the stream below and
// never touch a socket directly. The owner hears "connected" once the
// handshake is done and the server's certificate checked.
class TlsStream : public Stream, private StreamOwner {
public:
    enum State { kIdle, kConnecting, kHandshaking, kEstablished, kClosed };

    // `host` is sent as the server name and checked against the certificate.
    TlsStream(NetworkThread* thread, std::unique_ptr<Stream> inner, std::string host, TlsOptions options);
    ~TlsStream() override;

    int Connect() override;
    int Read(char* buffer, size_t capacity, size_t& count) override;
    int Write(const char* data, size_t length, size_t& count) override;
    void Close() override;

    State GetState() const { return m_nState; }

private:
    enum Io { kIoDone, kIoBlocked, kIoFailed, kIoEnd };

    void SetState(State state);
    void Handshake();
    int32_t HandshakeError(int sslError) const;
    void Fail(int32_t code);
    // Sends what OpenSSL produced: kIoDone when all of it went out.
    Io FlushOutput();
    // One read from the stream below into OpenSSL's input.
    Io PullInput();
    // Decrypted or undecrypted bytes may wait here with no event to come
    // from below, so a read that returned data is reported again.
    void PostReadable();

    void OnStreamConnected(Stream*) override;
    void OnStreamReadable(Stream*) override;
    void OnStreamWritable(Stream*) override;
    void OnStreamError(Stream*, int32_t code) override;

    std::unique_ptr<Stream> m_pInner;
    std::string m_strHost;
    TlsOptions m_options;
    State m_nState = kIdle;
    SSL* m_pSsl = nullptr;
    BIO* m_pInput = nullptr;   // owned by m_pSsl
    BIO* m_pOutput = nullptr;  // owned by m_pSsl
    std::string m_strOutgoing;
    size_t m_nOutgoingSent = 0;
    bool m_bWriteWaiting = false;
    bool m_bReadPosted = false;
    ClosureTarget m_poster;
    LifeToken m_life;
};

}  // namespace quarvel
