#pragma once
// The browsers' native-messaging frames (a 32-bit length in the machine's
// byte order, then that many bytes of UTF-8 JSON) and the one request our
// extension sends. Everything here is outside input: every field is checked
// before anything is forwarded.
#include <cstddef>
#include <string>
#include <string_view>

namespace pellago {

// The five arguments of CreateUrlTask, checked.
struct LinkRequest {
    std::string m_strUrl;  // download links only, one per line
    std::string m_strReferer;  // an http(s) page, or empty
    std::string m_strCookie;
    std::string m_strRequestData;
    int m_nMethod = 0;  // 0 GET, 1 POST
};

enum class FrameStatus {
    kComplete,
    kEnd,  // nothing at all before the end of input: the browser is done
    kTooLarge,  // refused before reading the body
    kTruncated,
    kReadError,
};

struct Frame {
    FrameStatus m_status = FrameStatus::kEnd;
    std::string m_strBody;
};

// Reads one frame from the descriptor; a body longer than `limit` is not read.
Frame ReadFrame(int fd, size_t limit);
// The frame for a JSON text.
std::string MakeFrame(std::string_view json);
// Writes all of it; false on failure.
bool WriteAll(int fd, std::string_view bytes);

// Checks one message; on failure `error` says why, in words for a log.
// The url's lines are trimmed and kept only when they are download links;
// none left is an error. Texts with control characters that could end a
// header line (or a D-Bus string) are refused; a referer that is not an
// http(s) page is dropped, so that no local path leaves the machine.
bool ParseLinkRequest(std::string_view json, LinkRequest& request, std::string& error);

// The answers: {"result": n} and {"error": "..."}.
std::string ResultJson(int result);
std::string ErrorJson(std::string_view error);

}  // namespace pellago
