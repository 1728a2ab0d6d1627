#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error_source.h"
#include "core/life_token.h"
#include "net/stream.h"
#include "url/ftp_reply_reader.h"

namespace quarvel {

// What the control connection tells the FTP source. Every call is on the
// engine thread; the owner may destroy the control in any of them.
class FtpControlOwner {
public:
    virtual ~FtpControlOwner() = default;
    // The stream to the server (through any proxy) is up.
    virtual void OnControlConnected() {}
    virtual void OnControlReply(int32_t code, const std::string& text) = 0;
    virtual void OnControlError(int32_t code) = 0;
};

// The FTP control connection: sends commands, reads replies and remembers
// which command the next reply answers.
class FtpControl : public ErrorSource, private StreamOwner {
public:
    static constexpr size_t kReadChunk = 4096;
    // The command whose reply is awaited.
    enum Command : int32_t {
        kNone = 0,
        kWelcome = 1,
        kUser = 3,
        kPass = 4,
        kPwd = 5,
        kCwd = 6,
        kType = 7,
        kSize = 8,
        kRest = 10,
        kPasv = 12,
        kTransferStart = 13,
        kRetr = 14,
        kQuit = 15,
    };

    explicit FtpControl(FtpControlOwner* owner);
    ~FtpControl() override;
    FtpControl(const FtpControl&) = delete;
    FtpControl& operator=(const FtpControl&) = delete;

    // Connects the stream; the welcome is the first reply awaited. False
    // when the connect failed at once (the stream's error is stored).
    bool Open(std::unique_ptr<Stream> stream);
    // Sends "text\r\n" and awaits its reply as `command`. False when the
    // write failed (error stored, connection closed); the owner is not
    // called from here, so the caller decides what follows.
    bool Send(Command command, const std::string& text);
    // Awaits another reply as `command` (after a preliminary 1xx).
    void Expect(Command command);
    // Writes QUIT if the connection takes it at once, then closes.
    void Quit();
    void Close();

    Command InFlight() const { return m_nCommand; }
    int32_t LastCode() const { return m_nLastCode; }
    bool IsOpen() const { return m_pStream != nullptr; }

private:
    void SetCommand(Command command);
    // False when a write failed; the error is stored.
    bool Flush();
    void ReadAvailable();
    void Fail(int32_t code);

    void OnStreamConnected(Stream* stream) override;
    void OnStreamReadable(Stream* stream) override;
    void OnStreamWritable(Stream* stream) override;
    void OnStreamError(Stream* stream, int32_t code) override;

    FtpControlOwner* m_pOwner;
    std::unique_ptr<Stream> m_pStream;
    uint64_t m_nGeneration = 0;  // counts streams, so a reader notices a replaced one
    bool m_bConnected = false;
    FtpReplyReader m_reader;
    Command m_nCommand = kNone;
    int32_t m_nLastCode = 0;
    std::string m_strOutgoing;  // commands not yet written
    LifeToken m_life;
};

}  // namespace quarvel
