/*
 * Builds the strings sent to the report server: the report paths with version and task kind, a hex
 * encoding of UTF-16 text, a checked base URL and a version comparison. ParseVersion serves only
 * IsNewerVersion, and the other functions build their text independently.
 */
#include "report/report_text.h"

#include <array>
#include <charconv>
#include <optional>

#include "text/text.h"

namespace pellago {

namespace {

using Version = std::array<int, 4>;

// "%d.%d.%d.%d" without its traps: no sign, no overflow, no blanks inside.
std::optional<Version> ParseVersion(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    Version version{};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (size_t i = 0; i < version.size(); ++i) {
        if (i > 0) {
            if (at == end || *at != '.') return std::nullopt;
            ++at;
        }
        // A digit is required first because from_chars for int would accept a leading '-'. An
        // overflowing number comes back as an error, so "99999999999.0.0.0" fails.
        if (at == end || *at < '0' || *at > '9') return std::nullopt;
        auto [next, error] = std::from_chars(at, end, version[i]);
        if (error != std::errc()) return std::nullopt;
        at = next;
    }
    return version;
}

}  // namespace

std::string_view ProgramVersion() { return PELLAGO_VERSION; }

std::string EncodeReportText(std::u16string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string code;
    // Bytes are unsigned, so the shifts see 0 to 255: U+00E9 becomes C3 A9 and gives "c3a9".
    for (unsigned char byte : quarvel::Utf16ToUtf8PerUnit(text)) {
        code += kHex[byte >> 4];
        code += kHex[byte & 15];
    }
    return code;
}

std::string StartReportPath(std::string_view version) {
    return "report.php?action=2&ver=" + std::string(version);
}

std::string CompletionReportPath(ReportedTaskKind kind, std::string_view refererCode, std::string_view version) {
    return "report.php?action=3&ver=" + std::string(version) + "&t=" + std::to_string(static_cast<int>(kind)) +
           "&r=" + std::string(refererCode);
}

std::string ReportServerBase(std::string_view setting) {
    std::string base(quarvel::TrimWhitespace(setting));
    constexpr std::string_view kScheme = "http://";
    if (base.size() <= kScheme.size()) return {};
    for (size_t i = 0; i < kScheme.size(); ++i)
        if ((base[i] | 0x20) != kScheme[i] && base[i] != kScheme[i]) return {};
    // The base is pasted in front of a path: no query, fragment or blank
    // may come with it, and our GET speaks only plain HTTP.
    for (char c : base)
        if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#' || static_cast<unsigned char>(c) >= 0x7f)
            return {};
    // With the slash ensured, the report paths can be appended directly.
    if (base.back() != '/') base += '/';
    return base;
}

bool IsNewerVersion(std::string_view text, std::string_view current) {
    std::optional<Version> offered = ParseVersion(text);
    std::optional<Version> own = ParseVersion(current);
    return offered && own && *offered > *own;
}

}  // namespace pellago
