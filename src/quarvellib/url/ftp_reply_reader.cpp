/*
 * Turns control-connection bytes into FTP replies. Feed cuts the input at each LF and keeps a
 * partial line in m_strLine across calls. Each finished line, with any trailing CR dropped, goes
 * to OnLine. OnLine takes the code from the first line and appends every line to m_strLines. It
 * moves to kReady on a line that carries that same code not followed by a dash. Next must be
 * called to leave kReady, and kError stays set for good.
 */
#include "url/ftp_reply_reader.h"

#include "core/error_codes.h"

namespace quarvel {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The code of a line that starts "ddd" followed by the end, a space or a
// dash; -1 otherwise.
int32_t LeadingCode(std::string_view line) {
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return -1;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return -1;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

size_t FtpReplyReader::Feed(std::string_view input) {
    size_t pos = 0;
    while (pos < input.size() && (m_nState == kFirstLine || m_nState == kMoreLines)) {
        size_t lf = input.find('\n', pos);
        size_t end = lf == std::string_view::npos ? input.size() : lf;
        m_strLine.append(input.substr(pos, end - pos));
        pos = lf == std::string_view::npos ? end : lf + 1;
        // The limits count the line so far, so a line still waiting for its LF counts too; e.g.
        // 4097 bytes with no LF fail here.
        if (m_strLine.size() > kMaxLine || m_strLines.size() + m_strLine.size() > kMaxReply) {
            Fail(kErrorFtpRecvResponseLineFailed);
            break;
        }
        // With no LF, all of the input counts as taken and the partial line waits for the next
        // Feed.
        if (lf == std::string_view::npos) break;
        if (!m_strLine.empty() && m_strLine.back() == '\r') m_strLine.pop_back();
        OnLine(m_strLine);
        m_strLine.clear();
    }
    return pos;
}

void FtpReplyReader::OnLine(std::string_view line) {
    int32_t code = LeadingCode(line);
    if (m_nState == kFirstLine) {
        // Reply codes begin with 1 to 5 (RFC 959 section 4.2.1).
        if (code < 100 || code >= 600) {
            Fail(kErrorInvalidFtpResponse);
            return;
        }
        m_nCode = code;
    }
    m_strLines.append(line);
    m_strLines += '\n';
    // Lines inside a multi-line reply may look like anything, other codes too.
    if (code != m_nCode || (line.size() > 3 && line[3] == '-')) {
        m_nState = kMoreLines;
        return;
    }
    // A final line of just "226" or "226 " leaves the text empty.
    m_strText = line.size() > 4 ? std::string(line.substr(4)) : std::string();
    m_nState = kReady;
}

void FtpReplyReader::Next() {
    if (m_nState == kError) return;
    m_nState = kFirstLine;
    m_nCode = 0;
    m_strText.clear();
    m_strLines.clear();
}

void FtpReplyReader::Fail(int32_t code) {
    m_nState = kError;
    SetError(code);
}

}  // namespace quarvel
