/*
 * Wraps the engine's UTF-16 and UTF-8 conversions for paths and text, and adds small helpers for
 * ASCII, decimal text and folder names.
 */
#include "model/text_convert.h"

#include "text/text.h"

namespace pellago {

// The engine's conversions: the same rules on both sides of the flat interface.
std::string Utf16ToUtf8(std::u16string_view text) { return quarvel::Utf16ToUtf8Path(text); }

std::u16string Utf8ToUtf16(std::string_view text) { return quarvel::Utf8ToUtf16(text); }

std::filesystem::path Utf16ToPath(std::u16string_view text) { return std::filesystem::path(Utf16ToUtf8(text)); }

std::u16string PathToUtf16(const std::filesystem::path& path) { return Utf8ToUtf16(path.native()); }

// Each byte is widened as it is, so only ASCII input gives correct text.
std::u16string ToU16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// For example -42 gives u"-42".
std::u16string DecimalU16(int64_t value) { return ToU16(std::to_string(value)); }

std::u16string WithTrailingSlash(std::u16string folder) {
    if (!folder.empty() && folder.back() != u'/') folder += u'/';
    return folder;
}

}  // namespace pellago
