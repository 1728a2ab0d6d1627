// URL parsing, percent coding, file names and redirect resolution.
// Input: the current URL, a newline, then the Location value.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "url/url.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckEncoding(std::string_view text, bool reserved) {
    std::string encoded = quarvel::PercentEncode(text, reserved);
    for (char c : encoded) {
        auto byte = static_cast<unsigned char>(c);
        Check(byte > 32 && byte < 127);
    }
    // Escapes sit at the same places for both, so decoding agrees.
    Check(quarvel::PercentDecode(encoded) == quarvel::PercentDecode(text));
    // Encoding its own output again must change nothing, so the '%' of escapes it already wrote is
    // not escaped a second time.
    Check(quarvel::PercentEncode(encoded, reserved) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // With no line feed, the whole input is the current URL and the Location is empty.
    size_t newline = input.find('\n');
    std::string_view current = input.substr(0, newline);
    std::string_view location = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    // Both encoding modes run over the whole input, line feed included.
    CheckEncoding(input, false);
    CheckEncoding(input, true);

    std::string base;
    std::map<std::string, std::string> query;
    // The parsed base and query are not checked; the call only has to run without failing.
    quarvel::ParseQuery(input, base, query);

    std::u16string name = quarvel::FileNameFromUrl(current);
    std::u16string valid = quarvel::MakeValidFileName(name);
    // A name taken from the URL, once made valid, must pass the validity check; an empty name is
    // exempt.
    Check(name.empty() || quarvel::IsValidFileName(valid));

    quarvel::Url url;
    if (!url.Parse(current)) return 0;
    Check(url.m_strPath.starts_with('/'));
    // The directory and file name, joined, must rebuild the path exactly.
    Check(url.m_strDirectory + url.m_strFileName == url.m_strPath);

    std::string target = quarvel::ResolveRedirect(url, location);
    // Counts as relative only when there is no colon anywhere and no leading "//". "../x" is
    // relative, while "//host/x" and "a:b" are not.
    bool relative = location.find(':') == std::string_view::npos && !location.starts_with("//");
    if (relative) {
        // A relative Location never leaves the current server.
        quarvel::Url next;
        Check(next.Parse(target));
        Check(next.m_nScheme == url.m_nScheme);
        Check(next.m_strHost == url.m_strHost);
        Check(next.m_nPort == url.m_nPort);
        Check(next.m_strUserName == url.m_strUserName);
    }
    return 0;
}
