// The SOCKS5 connect-reply reader, and the SOCKS5 handshake fed a proxy's
// answers in pieces. Input: one byte choosing the piece size, then every
// byte the proxy sends. The reader must agree with itself on every prefix;
// the handshake must end once, either way, and never take a byte past the
// reply, since what follows belongs to the tunnel.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/error_codes.h"
#include "net/socks5_stream.h"

namespace {

using quarvel::Socks5ReplyStatus;

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckReader(std::string_view bytes, size_t limit) {
    Socks5ReplyStatus status = quarvel::ReadSocks5ConnectReply(bytes, limit);
    switch (status.m_nKind) {
    case Socks5ReplyStatus::kNeedMore:
        Check(status.m_nError == 0 && status.m_nLength > bytes.size() && status.m_nLength >= 5);
        Check(status.m_nLength <= limit);
        break;
    case Socks5ReplyStatus::kComplete: {
        Check(status.m_nLength >= 7 && status.m_nLength <= bytes.size() && status.m_nLength <= limit);
        Check(status.m_nError == (bytes[1] == 0 ? 0 : quarvel::kErrorSocks5ConnectCmdFailed));
        // The same answer from the reply alone, and "one more byte" just before.
        Socks5ReplyStatus exact = quarvel::ReadSocks5ConnectReply(bytes.substr(0, status.m_nLength), limit);
        Check(exact.m_nKind == status.m_nKind && exact.m_nLength == status.m_nLength &&
              exact.m_nError == status.m_nError);
        Socks5ReplyStatus short1 = quarvel::ReadSocks5ConnectReply(bytes.substr(0, status.m_nLength - 1), limit);
        Check(short1.m_nKind == Socks5ReplyStatus::kNeedMore && short1.m_nLength == status.m_nLength);
        break;
    }
    case Socks5ReplyStatus::kFailed:
        Check(bytes.size() >= 5);
        Check(status.m_nError == quarvel::kErrorSocks5InvalidConnectRespAddressType ||
              (status.m_nError == quarvel::kErrorBufferOverflow && status.m_nLength > limit));
        break;
    }
}

// A proxy connection whose bytes come from the input, `piece` at a time,
// with a "would block" between pieces and the end of stream after the last.
class FakeProxy : public quarvel::Stream {
public:
    FakeProxy(std::string_view input, size_t piece) : m_input(input), m_nPiece(piece) {}
    int Connect() override { return kOk; }
    int Read(char* buffer, size_t capacity, size_t& count) override {
        count = 0;
        if (m_bBlocked) return kWouldBlock;
        size_t n = std::min({capacity, m_nPiece - m_nInPiece, m_input.size() - m_nTaken});
        std::copy_n(m_input.data() + m_nTaken, n, buffer);
        m_nTaken += n;
        m_nInPiece += n;
        count = n;
        if (m_nInPiece == m_nPiece) m_bBlocked = true;
        return kOk;
    }
    int Write(const char* data, size_t length, size_t& count) override {
        m_strWritten.append(data, length);
        count = length;
        return kOk;
    }
    void Close() override {}

    void Connected() { NotifyConnected(); }
    // The next piece has arrived; false when there is none.
    bool NextPiece() {
        if (m_nTaken == m_input.size() && !m_bBlocked) return false;
        m_bBlocked = false;
        m_nInPiece = 0;
        NotifyReadable();
        return true;
    }

    std::string_view m_input;
    size_t m_nPiece;
    size_t m_nTaken = 0;
    size_t m_nInPiece = 0;
    bool m_bBlocked = false;
    std::string m_strWritten;
};

class Owner : public quarvel::StreamOwner {
public:
    void OnStreamConnected(quarvel::Stream*) override { ++m_nConnected; }
    void OnStreamReadable(quarvel::Stream*) override {}
    void OnStreamWritable(quarvel::Stream*) override {}
    void OnStreamError(quarvel::Stream*, int32_t code) override {
        ++m_nErrors;
        m_nCode = code;
    }
    int m_nConnected = 0;
    int m_nErrors = 0;
    int32_t m_nCode = 0;
};

// Where the connect reply starts, from the proxy's first answers; 0 when
// the handshake cannot get that far. `code` then says why.
size_t ConnectReplyStart(std::string_view input, int32_t& code) {
    if (input.size() < 2) return code = quarvel::kErrorSocks5RecvMethodSelectRespFailed, 0;
    uint8_t method = static_cast<uint8_t>(input[1]);
    if (method == 0) return 2;
    if (method != 2) return code = quarvel::kErrorSocks5UnsupportedMethod, 0;
    if (input.size() < 4) return code = quarvel::kErrorSocks5RecvAuthRespFailed, 0;
    if (input[3] != 0) return code = quarvel::kErrorSocks5AuthFailed, 0;
    return 4;
}

void CheckHandshake(std::string_view input, size_t piece) {
    Owner owner;
    auto proxy = std::make_unique<FakeProxy>(input, piece);
    FakeProxy* fake = proxy.get();
    quarvel::Socks5Stream socks(std::move(proxy), quarvel::Endpoint("files.example", 443), "user", "password");
    socks.SetOwner(&owner);
    Check(socks.Connect() == quarvel::Stream::kOk);
    fake->Connected();
    while (owner.m_nConnected + owner.m_nErrors == 0 && fake->NextPiece()) {
    }
    Check(owner.m_nConnected + owner.m_nErrors == 1);
    Check(fake->m_strWritten.compare(0, 4, std::string("\x05\x02\x00\x02", 4)) == 0);

    int32_t code = 0;
    size_t start = ConnectReplyStart(input, code);
    if (start == 0) {
        Check(owner.m_nErrors == 1 && owner.m_nCode == code);
        return;
    }
    Socks5ReplyStatus reply = quarvel::ReadSocks5ConnectReply(input.substr(start), quarvel::ProxyStream::kReplyBuffer);
    if (reply.m_nKind == Socks5ReplyStatus::kComplete && reply.m_nError == 0) {
        Check(owner.m_nConnected == 1 && socks.Established());
        // Not one byte of the tunnel was taken.
        Check(fake->m_nTaken == start + reply.m_nLength);
    } else {
        Check(owner.m_nErrors == 1);
        int32_t expected = reply.m_nKind == Socks5ReplyStatus::kNeedMore ? quarvel::kErrorSocks5RecvConnectRespFailed
                                                                          : reply.m_nError;
        Check(owner.m_nCode == expected);
    }
    Check(fake->m_nTaken <= input.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    CheckReader(input, quarvel::ProxyStream::kReplyBuffer);
    CheckReader(input, 5 + data[0] % 64);
    CheckHandshake(input, 1 + data[0] % 16);
    return 0;
}
