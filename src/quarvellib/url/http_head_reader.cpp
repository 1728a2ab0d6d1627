/*
 * Accumulates a message head, capped at kMaxHead in all. Each Feed scans only from the first new
 * byte for an LF that ends an empty line. On a match it trims the buffer there and returns how
 * many of the new bytes belonged to the head.
 */
#include "url/http_head_reader.h"

#include "core/error_codes.h"

namespace quarvel {

size_t HttpHeadReader::Feed(std::string_view input) {
    if (m_bDone || Failed()) return 0;
    size_t old = m_strHead.size();
    m_strHead.append(input.substr(0, kMaxHead - old));
    // An end may begin in earlier input; only its final LF can be new.
    for (size_t lf = m_strHead.find('\n', old); lf != std::string::npos; lf = m_strHead.find('\n', lf + 1)) {
        bool bare = lf >= 1 && m_strHead[lf - 1] == '\n';
        bool crlf = lf >= 3 && m_strHead.compare(lf - 3, 4, "\r\n\r\n") == 0;
        if (bare || crlf) {
            m_strHead.resize(lf + 1);
            m_bDone = true;
            // e.g. with 10 bytes buffered and the final LF at index 14, 5 new bytes are taken.
            return lf + 1 - old;
        }
    }
    if (m_strHead.size() >= kMaxHead) SetError(kErrorBufferOverflow);
    return m_strHead.size() - old;
}

void HttpHeadReader::Reset() {
    m_strHead.clear();
    m_bDone = false;
    SetError(0);
}

}  // namespace quarvel
