// The native-messaging host's check of a browser message (the JSON of one
// frame). Whatever passes must be safe to hand to the program.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser/link_schemes.h"
#include "browser/native_message.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// Counts every byte below 0x20 (tab and newline included) and DEL as control; bytes from 0x80 up
// pass, since each is read as unsigned.
bool HasControl(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view json(reinterpret_cast<const char*>(data), size);
    pellago::LinkRequest request;
    std::string error;
    if (!pellago::ParseLinkRequest(json, request, error)) {
        Check(!error.empty());
        return 0;
    }
    Check(!request.m_strUrl.empty());
    // The URL field may carry several links separated by line feeds. "a\n" yields one link and
    // then stops, while "a\n\nb" or a leading line feed yields an empty link and fails.
    std::string_view links = request.m_strUrl;
    while (!links.empty()) {
        size_t end = links.find('\n');
        std::string_view link = links.substr(0, end);
        Check(!link.empty() && !HasControl(link) && pellago::IsDownloadLinkText(link));
        links = end == std::string_view::npos ? std::string_view() : links.substr(end + 1);
    }
    Check(!HasControl(request.m_strReferer) && !HasControl(request.m_strCookie));
    std::string scheme = request.m_strReferer.substr(0, 8);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    Check(request.m_strReferer.empty() || scheme.rfind("http://", 0) == 0 || scheme == "https://");
    Check(request.m_strRequestData.find('\0') == std::string::npos);
    // The method must be one of the two values 0 or 1.
    Check(request.m_nMethod == 0 || request.m_nMethod == 1);
    return 0;
}
