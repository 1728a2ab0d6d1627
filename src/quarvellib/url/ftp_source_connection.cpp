/*
 * Drives one FTP download attempt. Start works out the login and path and opens the control
 * connection. OnControlReply routes each reply by the command in flight to a handler, which checks
 * the code and sends the next command: USER, PASS, CWD, TYPE I, SIZE, PASV, REST, RETR. The PASV
 * reply opens the data stream, whose bytes go through the shared read loop. The attempt finishes
 * only after both the data's end and a successful final RETR reply, in either order. Failures go
 * through OnFailure, which keeps a partial download when the size is unknown.
 */
#include "url/ftp_source_connection.h"

#include <algorithm>
#include <charconv>

#include "core/debug_log.h"
#include "core/engine_settings.h"
#include "core/error_codes.h"
#include "text/text.h"

namespace quarvel {

namespace {

// CR, LF or NUL would end a command early and start another.
bool Sendable(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos; }

// Takes one to three digits, with blanks around them, worth at most 255; e.g. " 12 " gives 12,
// while "256" and "1a" fail.
bool ReadByte(std::string_view text, unsigned& value) {
    text = TrimWhitespace(text);
    if (text.empty() || text.size() > 3) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value <= 255;
}

}  // namespace

// Any command not listed, the transfer start among them, maps to the RETR error.
int32_t FtpSourceConnection::FailureFor(int32_t command) {
    switch (command) {
    case FtpControl::kWelcome: return kErrorRecvWelcomeMsgFailed;
    case FtpControl::kUser: return kErrorFtpUserCommandFailed;
    case FtpControl::kPass: return kErrorFtpPassCommandFailed;
    case FtpControl::kCwd: return kErrorFtpCwdCommandFailed;
    case FtpControl::kType: return kErrorFtpTypeCommandFailed;
    case FtpControl::kSize: return kErrorFtpSizeCommandFailed;
    case FtpControl::kPasv: return kErrorFtpPasvCommandFailed;
    case FtpControl::kRest: return kErrorFtpRestCommandFailed;
    default: return kErrorFtpRetrCommandFailed;
    }
}

bool ParsePasvReply(std::string_view text, uint16_t& port) {
    size_t open = text.find('(');
    if (open == std::string_view::npos) return false;
    size_t close = text.find(')', open);
    if (close == std::string_view::npos) return false;
    std::string_view inner = text.substr(open + 1, close - open - 1);
    unsigned numbers[6];
    for (int i = 0; i < 6; ++i) {
        size_t comma = inner.find(',');
        // The first five numbers must each be followed by a comma and the sixth must not. On
        // "(1,2,3,4,5)" the fifth search finds no comma and this test fails.
        if ((i < 5) == (comma == std::string_view::npos)) return false;
        if (!ReadByte(inner.substr(0, comma), numbers[i])) return false;
        inner = i < 5 ? inner.substr(comma + 1) : std::string_view();
    }
    // p1 is the high byte: "(10,0,0,1,4,1)" gives 4 * 256 + 1 = 1025. Port 0 is refused.
    port = static_cast<uint16_t>(numbers[4] * 256 + numbers[5]);
    return port != 0;
}

bool ParseSizeReply(std::string_view text, int64_t& size) {
    text = TrimWhitespace(text);
    // The sign is handled here rather than by from_chars, which takes no '+'. "-0" passes as 0 and
    // "-5" fails.
    bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    // A digit is required after one sign, so "+-5" fails here instead of reaching from_chars as
    // "-5".
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    // A file has no negative size; as a length it would read as "unknown" or worse.
    return !negative || size == 0;
}

FtpSourceConnection::FtpSourceConnection(NetworkThread* thread, UrlSource* source, SourceConnectionOwner* owner)
    : SourceConnection(thread, source, owner), m_control(this) {}

FtpSourceConnection::~FtpSourceConnection() { CloseTransport(); }

bool FtpSourceConnection::Prepare() {
    const UrlDataSource& source = m_pSource->m_current;
    if (!m_url.Parse(source.m_strUrl)) return false;
    EngineSettings& settings = EngineSettings::Instance();
    // A login the user gave for another origin (an http URL that redirected
    // here) is not this server's to see.
    Url original;
    // If the original URL does not parse, the login given with the source is dropped as well.
    bool sameOrigin = original.Parse(m_pSource->m_original.m_strUrl) && SameOrigin(original, m_url);
    std::string user = sameOrigin ? source.m_strUserName : std::string();
    std::string password = sameOrigin ? source.m_strPassword : std::string();
    // The login given with the source comes first, then the one in the URL, then the engine's
    // defaults; the password follows the same order.
    m_strUser = !user.empty() ? user : !m_url.m_strUserName.empty() ? m_url.m_strUserName : settings.FtpUser();
    m_strPassword = !password.empty()             ? password
                    : !m_url.m_strPassword.empty() ? m_url.m_strPassword
                                                    : settings.FtpPassword();
    // URL paths are relative to the login folder (RFC 1738 section 3.2.2).
    std::string directory = PercentDecode(m_url.m_strDirectory);
    // e.g. "/pub/" becomes "pub/", and "/" becomes empty so that no CWD is sent.
    m_strDirectory = directory == "/" ? std::string() : directory.substr(directory.starts_with('/') ? 1 : 0);
    m_strFileName = PercentDecode(m_url.m_strFileName);
    // A CR, LF or NUL in any part makes Start fail the attempt as an invalid URL.
    return Sendable(m_strUser) && Sendable(m_strPassword) && Sendable(m_strDirectory) && Sendable(m_strFileName);
}

std::unique_ptr<Stream> FtpSourceConnection::OpenStream(uint16_t port) {
    ProxySettings proxy = NetworkSettings::Instance().GetProxy();
    // An HTTP proxy carries anything but HTTP only as a CONNECT tunnel.
    if (proxy.m_nType == kProxyHttp) proxy.m_nType = kProxyHttpConnect;
    return NetworkSettings::Instance().CreateStream(m_pThread, Endpoint(m_url.m_strHost, port), false, &proxy,
                                                    m_pOwner->TaskLimits());
}

void FtpSourceConnection::Start(int64_t position) {
    // Streams from an earlier attempt are dropped before its state is reset.
    CloseTransport();
    BeginAttempt(position);
    // Reset so that flags from a previous attempt cannot finish this one early.
    m_nFileSize = -1;
    m_bDataEnded = false;
    m_bTransferDone = false;
    if (!Prepare()) {
        SetError(kErrorInvalidUrl);
        Finish(kErrorInvalidUrl);
        return;
    }
    // A failed Open is reported at once; otherwise the replies arrive through OnControlReply.
    if (!m_control.Open(OpenStream(m_url.m_nPort))) OnFailure(m_control.GetError());
}

void FtpSourceConnection::CloseTransport() {
    m_control.Close();
    CloseData();
}

void FtpSourceConnection::CloseData() {
    if (m_pData) {
        // The owner is cleared before Close so that the stream no longer reports to this
        // connection.
        m_pData->SetOwner(nullptr);
        m_pData->Close();
        m_pData.reset();
    }
}

bool FtpSourceConnection::Send(FtpControl::Command command, const std::string& text) {
    if (m_control.Send(command, text)) return true;
    OnFailure(m_control.GetError());
    return false;
}

// ---- replies, in the order of the exchange ----

void FtpSourceConnection::OnControlReply(int32_t code, const std::string& text) {
    NoteActivity();
    // 530: not logged in; 550: no such file or no access. Asking again gets
    // the same answer, and repeated wrong logins can lock the account.
    if ((code == 530 || code == 550) && m_control.InFlight() != FtpControl::kRest &&
        m_control.InFlight() != FtpControl::kNone) {
        // REST is left out here, so a 550 to REST reaches OnRest and fails there through
        // OnFailure. With nothing in flight, the reply is ignored below.
        FailPermanently(FailureFor(m_control.InFlight()));
        return;
    }
    switch (m_control.InFlight()) {
    case FtpControl::kWelcome: OnWelcome(code); break;
    case FtpControl::kUser: OnUser(code); break;
    case FtpControl::kPass: OnPass(code); break;
    case FtpControl::kCwd: OnCwd(code); break;
    case FtpControl::kType: OnType(code); break;
    case FtpControl::kSize: OnSize(code, text); break;
    case FtpControl::kPasv: OnPasv(code, text); break;
    case FtpControl::kRest: OnRest(code); break;
    case FtpControl::kTransferStart: OnTransferStart(code); break;
    case FtpControl::kRetr: OnRetr(code); break;
    default: break;  // nothing asked: a stray reply changes nothing
    }
}

void FtpSourceConnection::OnWelcome(int32_t code) {
    if (code != 220) {
        OnFailure(kErrorRecvWelcomeMsgFailed);
        return;
    }
    Send(FtpControl::kUser, "USER " + m_strUser);
}

void FtpSourceConnection::OnUser(int32_t code) {
    // code / 100 is the first digit: 230 logs in at once, 331 asks for PASS, and anything else
    // fails.
    if (code / 100 == 2) {
        OnLoggedIn();  // no password wanted
    } else if (code / 100 == 3) {
        Send(FtpControl::kPass, "PASS " + m_strPassword);
    } else {
        OnFailure(kErrorFtpUserCommandFailed);
    }
}

void FtpSourceConnection::OnPass(int32_t code) {
    if (code / 100 != 2) {
        OnFailure(kErrorFtpPassCommandFailed);
        return;
    }
    OnLoggedIn();
}

void FtpSourceConnection::OnLoggedIn() {
    // An empty directory means the login folder, so CWD is skipped.
    if (!m_strDirectory.empty()) {
        Send(FtpControl::kCwd, "CWD " + m_strDirectory);
    } else {
        Send(FtpControl::kType, "TYPE I");
    }
}

void FtpSourceConnection::OnCwd(int32_t code) {
    if (code / 100 != 2) {
        OnFailure(kErrorFtpCwdCommandFailed);
        return;
    }
    Send(FtpControl::kType, "TYPE I");
}

void FtpSourceConnection::OnType(int32_t code) {
    if (code / 100 != 2) {
        OnFailure(kErrorFtpTypeCommandFailed);
        return;
    }
    Send(FtpControl::kSize, "SIZE " + m_strFileName);
}

void FtpSourceConnection::OnSize(int32_t code, const std::string& text) {
    if (code / 100 != 2) {
        OnFailure(kErrorFtpSizeCommandFailed);
        return;
    }
    int64_t size = 0;
    if (!ParseSizeReply(text, size)) {
        OnFailure(kErrorInvalidFtpResponse);
        return;
    }
    m_nFileSize = size;
    m_pSource->m_nFileLength = size;
    m_bHasResponse = true;
    // The watch and the checks after the owner's callback keep PASV from being sent if that
    // callback destroyed this object, ended the attempt or closed the control connection.
    auto alive = m_life.Watch();
    m_pOwner->OnConnectionResponse(this, size);
    if (alive.expired() || m_nState != kRunning || !m_control.IsOpen()) return;
    Send(FtpControl::kPasv, "PASV");
}

void FtpSourceConnection::OnPasv(int32_t code, const std::string& text) {
    if (code / 100 != 2) {
        OnFailure(kErrorFtpPasvCommandFailed);
        return;
    }
    uint16_t port = 0;
    if (!ParsePasvReply(text, port)) {
        OnFailure(kErrorInvalidFtpResponse);
        return;
    }
    // The data goes to the host this control connection reached, never to
    // an address the server names: a reply must not steer the connection.
    m_pData = OpenStream(port);
    // The owner is set before Connect so that the data stream's events reach the OnStream
    // handlers.
    m_pData->SetOwner(this);
    if (m_pData->Connect() != Stream::kOk) {
        OnFailure(m_pData->GetError());
        return;
    }
    // REST is sent only for a non-zero start; a download from zero goes straight to RETR.
    if (m_nStart != 0) {
        Send(FtpControl::kRest, "REST " + std::to_string(m_nStart));
    } else {
        SendRetr();
    }
}

void FtpSourceConnection::OnRest(int32_t code) {
    if (code / 100 != 3) {
        OnFailure(kErrorFtpRestCommandFailed);
        return;
    }
    // A 3xx reply to REST is what marks the source as supporting ranges.
    m_pSource->m_nRangeSupport = kRangesSupported;
    SendRetr();
}

void FtpSourceConnection::SendRetr() { Send(FtpControl::kTransferStart, "RETR " + m_strFileName); }

void FtpSourceConnection::OnTransferStart(int32_t code) {
    // A 1xx reply such as 150 means data is coming, and the final reply is then awaited as kRetr.
    // Any other code is taken as the final reply at once.
    if (code / 100 == 1) {
        m_control.Expect(FtpControl::kRetr);  // the final reply follows the data
        return;
    }
    OnRetr(code);
}

void FtpSourceConnection::OnRetr(int32_t code) {
    if (code / 100 != 2) {
        OnFailure(kErrorFtpRetrCommandFailed);
        return;
    }
    m_bTransferDone = true;
    // Nothing more is awaited on the control connection, so a later stray reply changes nothing.
    m_control.Expect(FtpControl::kNone);
    // The reply may come before the last data: the data's end completes it.
    if (m_bDataEnded) OnTransferEnd();
}

void FtpSourceConnection::OnTransferEnd() {
    // Reached once, whichever of the data's end and the final reply comes second.
    m_control.Quit();
    Finish(0);
}

// ---- data connection ----

void FtpSourceConnection::OnEndOfStream() {
    // The end of the data is the end of the file only once the server's
    // reply says the transfer succeeded.
    m_bDataEnded = true;
    // The data stream closes at once, while the final control reply may still be pending.
    CloseData();
    if (m_bTransferDone) OnTransferEnd();
}

void FtpSourceConnection::OnStreamConnected(Stream*) {}

void FtpSourceConnection::OnStreamReadable(Stream*) {
    // While paused nothing is read here.
    if (!m_bPaused) ReadAvailable();
}

void FtpSourceConnection::OnStreamWritable(Stream*) {}

void FtpSourceConnection::OnStreamError(Stream*, int32_t code) { OnFailure(code); }

void FtpSourceConnection::OnControlConnected() { NoteConnected(); }

void FtpSourceConnection::OnControlError(int32_t code) { OnFailure(code); }

void FtpSourceConnection::OnFailure(int32_t code) {
    // A zero code is replaced so that HandleError and the log never get 0.
    if (code == 0) code = kErrorConnectionClosed;
    DebugLog("ftp %p: error %d awaiting %d", static_cast<void*>(this), code, m_control.InFlight());
    // e.g. 1000 bytes received with a size of -1: the attempt finishes with 0 instead of going to
    // HandleError.
    if (m_pOwner->KnownFileSize() < 0 && m_nReceived > 0) {
        // Size unknown: what arrived is all there will be.
        Finish(0);
        return;
    }
    HandleError(code);
}

}  // namespace quarvel
