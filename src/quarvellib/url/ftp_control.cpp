/*
 * Sends FTP commands over a stream and passes each complete reply to the owner. Command text is
 * queued in m_strOutgoing and written out whenever the stream is connected or writable. Incoming
 * bytes go through FtpReplyReader, and m_nCommand records which command the next reply answers.
 * The owner may close, reopen or destroy the control during any callback, so the generation
 * counter and life token let the read loop stop safely afterwards. Fail stores the error, closes,
 * and only then tells the owner.
 */
#include "url/ftp_control.h"

#include "core/debug_log.h"
#include "core/error_codes.h"

namespace quarvel {

FtpControl::FtpControl(FtpControlOwner* owner) : m_pOwner(owner) {}

FtpControl::~FtpControl() { Close(); }

void FtpControl::SetCommand(Command command) {
    DebugLog("ftp control %p: awaiting %d -> %d", static_cast<void*>(this), m_nCommand, command);
    m_nCommand = command;
}

bool FtpControl::Open(std::unique_ptr<Stream> stream) {
    Close();
    m_reader = FtpReplyReader();
    m_nLastCode = 0;
    // A read loop still running inside an owner callback compares this counter to notice that the
    // stream was replaced.
    ++m_nGeneration;
    m_pStream = std::move(stream);
    m_pStream->SetOwner(this);
    SetCommand(kWelcome);
    // On immediate failure the error is stored and the owner is not called; the caller acts on the
    // false result.
    if (m_pStream->Connect() == Stream::kOk) return true;
    SetError(m_pStream->GetError());
    Close();
    return false;
}

void FtpControl::Close() {
    if (m_pStream) {
        m_pStream->SetOwner(nullptr);
        m_pStream->Close();
        m_pStream.reset();
    }
    m_bConnected = false;
    m_strOutgoing.clear();
    m_nCommand = kNone;
}

bool FtpControl::Send(Command command, const std::string& text) {
    DebugLog("ftp control %p: %s", static_cast<void*>(this),
             text.starts_with("PASS ") ? "PASS ****" : text.c_str());
    SetCommand(command);
    m_strOutgoing += text;
    m_strOutgoing += "\r\n";
    // Before the connection is up, the text waits in the queue until OnStreamConnected flushes it.
    if (!m_bConnected || Flush()) return true;
    Close();
    return false;
}

void FtpControl::Expect(Command command) { SetCommand(command); }

void FtpControl::Quit() {
    // QUIT is written only when nothing is queued, so it can never land in the middle of a partly
    // written command.
    if (m_pStream && m_bConnected && m_strOutgoing.empty()) {
        size_t count = 0;
        m_pStream->Write("QUIT\r\n", 6, count);  // a courtesy: no reply is awaited
    }
    Close();
}

void FtpControl::Fail(int32_t code) {
    SetError(code);
    // The control closes before the owner hears of the error, so the owner finds it closed and may
    // destroy it.
    Close();
    m_pOwner->OnControlError(code);
}

bool FtpControl::Flush() {
    while (!m_strOutgoing.empty()) {
        size_t count = 0;
        int result = m_pStream->Write(m_strOutgoing.data(), m_strOutgoing.size(), count);
        // The unsent rest stays queued for OnStreamWritable.
        if (result == Stream::kWouldBlock) return true;
        if (result == Stream::kFailed) {
            SetError(m_pStream->GetError() ? m_pStream->GetError() : kErrorSendDataFailed);
            return false;
        }
        m_strOutgoing.erase(0, count);
    }
    return true;
}

void FtpControl::ReadAvailable() {
    // Replies are lines of text; one page holds several.
    char buffer[kReadChunk];
    while (m_pStream) {
        size_t count = 0;
        int result = m_pStream->Read(buffer, sizeof buffer, count);
        if (result == Stream::kWouldBlock) return;
        if (result == Stream::kFailed) {
            Fail(m_pStream->GetError() ? m_pStream->GetError() : kErrorReceiveDataFailed);
            return;
        }
        // Zero bytes with no error means the server ended the connection.
        if (count == 0) {
            if (m_nCommand == kNone) {
                Close();  // no reply was due: the data connection may still be finishing
                return;
            }
            Fail(kErrorFtpRecvResponseLineFailed);
            return;
        }
        std::string_view input(buffer, count);
        while (!input.empty()) {
            // Feed returns the bytes it consumed, so one chunk may complete several replies or
            // only part of one.
            input.remove_prefix(m_reader.Feed(input));
            if (m_reader.Failed()) {
                Fail(m_reader.GetError());
                return;
            }
            if (!m_reader.Ready()) break;
            m_nLastCode = m_reader.Code();
            std::string text = m_reader.Text();
            m_reader.Next();
            auto alive = m_life.Watch();
            uint64_t generation = m_nGeneration;
            m_pOwner->OnControlReply(m_nLastCode, text);
            // The owner may have destroyed, closed or reopened the control, so no member is
            // touched after this.
            if (alive.expired() || !m_pStream || m_nGeneration != generation) return;
        }
    }
}

// ---- transport callbacks ----

void FtpControl::OnStreamConnected(Stream*) {
    m_bConnected = true;
    auto alive = m_life.Watch();
    m_pOwner->OnControlConnected();
    if (alive.expired() || !m_pStream) return;
    if (!Flush()) Fail(GetError());
}

void FtpControl::OnStreamReadable(Stream*) { ReadAvailable(); }

void FtpControl::OnStreamWritable(Stream*) {
    // Writability before the connect is ignored; the connect callback does the first flush.
    if (m_bConnected && !Flush()) Fail(GetError());
}

void FtpControl::OnStreamError(Stream*, int32_t code) { Fail(code ? code : kErrorConnectionClosed); }

}  // namespace quarvel
