#pragma once
// UTF-16 text of the model and the engine, UTF-8 paths and files of Linux.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pellago {

// Surrogate pairs become one four-byte sequence; a lone surrogate keeps its
// own three bytes so that no two UTF-16 names map to the same file name.
std::string Utf16ToUtf8(std::u16string_view text);
// Malformed bytes become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

std::filesystem::path Utf16ToPath(std::u16string_view text);
std::u16string PathToUtf16(const std::filesystem::path& path);

std::u16string ToU16(std::string_view ascii);
std::u16string DecimalU16(int64_t value);

// Appends "/" unless the folder already ends with one or is empty.
std::u16string WithTrailingSlash(std::u16string folder);

}  // namespace pellago
