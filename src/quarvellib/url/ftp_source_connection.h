#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "net/network_settings.h"
#include "net/stream.h"
#include "url/ftp_control.h"
#include "url/source_connection.h"
#include "url/url.h"

namespace quarvel {

// A source connection speaking FTP in passive mode: log in, change to the
// file's folder, binary type, SIZE, PASV, REST at a non-zero position,
// RETR, then the data connection's bytes to the owner with their file
// offsets. Each attempt opens a new control connection.
class FtpSourceConnection : public SourceConnection, private FtpControlOwner, private StreamOwner {
public:
    FtpSourceConnection(NetworkThread* thread, UrlSource* source, SourceConnectionOwner* owner);
    ~FtpSourceConnection() override;

    void Start(int64_t position) override;

    // The command whose reply is awaited (FtpControl::Command).
    int32_t Command() const { return m_control.InFlight(); }
    // The size SIZE reported on the last attempt, -1 before.
    int64_t FileSize() const { return m_nFileSize; }

private:
    bool Prepare();
    // A stream to the URL's host at port, through the proxy settings.
    std::unique_ptr<Stream> OpenStream(uint16_t port);
    void CloseTransport() override;
    void CloseData();
    // Sends a command; on a failed write the connection fails (and may be
    // gone when this returns false).
    bool Send(FtpControl::Command command, const std::string& text);

    // One handler per reply, in the order of the exchange.
    void OnWelcome(int32_t code);
    void OnUser(int32_t code);
    void OnPass(int32_t code);
    void OnLoggedIn();
    void OnCwd(int32_t code);
    void OnType(int32_t code);
    void OnSize(int32_t code, const std::string& text);
    void OnPasv(int32_t code, const std::string& text);
    void OnRest(int32_t code);
    void OnTransferStart(int32_t code);
    void OnRetr(int32_t code);
    void SendRetr();
    void OnTransferEnd();

    // The shared read loop's hooks, over the data connection.
    Stream* ReadStream() override { return m_pData.get(); }
    bool OnBytes(const char* data, size_t length) override { return Deliver(data, length); }
    void OnEndOfStream() override;
    void OnFailure(int32_t code) override;

    // The error a failed reply to `command` ends the attempt with.
    static int32_t FailureFor(int32_t command);
    void OnControlConnected() override;
    void OnControlReply(int32_t code, const std::string& text) override;
    void OnControlError(int32_t code) override;
    void OnStreamConnected(Stream* stream) override;
    void OnStreamReadable(Stream* stream) override;
    void OnStreamWritable(Stream* stream) override;
    void OnStreamError(Stream* stream, int32_t code) override;

    Url m_url;
    std::string m_strUser;
    std::string m_strPassword;
    std::string m_strDirectory;  // relative to the login folder, empty for none
    std::string m_strFileName;
    FtpControl m_control;
    std::unique_ptr<Stream> m_pData;
    int64_t m_nFileSize = -1;
    bool m_bDataEnded = false;      // the server closed the data connection
    bool m_bTransferDone = false;   // the final reply to RETR was a success
};

// The port of a PASV reply's "(h1,h2,h3,h4,p1,p2)"; false when the text has
// no such group. The address is only checked, never used: data goes to the
// host the control connection reached.
bool ParsePasvReply(std::string_view text, uint16_t& port);
// The size of a SIZE reply's text: a decimal with an optional sign; false
// for anything else and for a negative size.
bool ParseSizeReply(std::string_view text, int64_t& size);

}  // namespace quarvel
