#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error_source.h"

namespace quarvel {

// Reads FTP replies (RFC 959 section 4.2) from bytes as the control
// connection delivers them, in any split. A reply is one line "ddd text",
// or lines from "ddd-text" to the next line that starts with the same code
// and a space. Lines end with CRLF; a bare LF is taken too.
class FtpReplyReader : public ErrorSource {
public:
    static constexpr size_t kMaxLine = 4096;
    static constexpr size_t kMaxReply = 65536;

    // Takes bytes up to the end of one reply and returns how many. Once a
    // reply is Ready it takes nothing more until Next. Errors: 10004002
    // INVALID_FTP_RESPONSE for a line that does not start as a reply,
    // 10004001 FTP_RECV_RESPONSE_LINE_FAILED for an over-long line or reply.
    size_t Feed(std::string_view input);

    bool Ready() const { return m_nState == kReady; }
    bool Failed() const { return m_nState == kError; }
    // The reply's code and the text of its last line after "ddd ".
    int32_t Code() const { return m_nCode; }
    const std::string& Text() const { return m_strText; }
    // Every line of the reply, each ended with "\n".
    const std::string& Lines() const { return m_strLines; }
    // Drops the ready reply to read the next.
    void Next();

private:
    enum State : int32_t { kFirstLine, kMoreLines, kReady, kError };
    void OnLine(std::string_view line);
    void Fail(int32_t code);

    State m_nState = kFirstLine;
    int32_t m_nCode = 0;
    std::string m_strLine;
    std::string m_strText;
    std::string m_strLines;
};

}  // namespace quarvel
