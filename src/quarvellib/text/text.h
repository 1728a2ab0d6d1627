#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace quarvel {

// UTF-16 to UTF-8 one code unit at a time (surrogate halves encoded one by
// one, three bytes each): the engine's rule for protocol text and URLs.
std::string Utf16ToUtf8PerUnit(std::u16string_view text);

// UTF-16 to UTF-8 with surrogate pairs joined into one four-byte sequence:
// the rule for file paths, so names outside the BMP are valid on disk.
std::string Utf16ToUtf8Path(std::u16string_view text);

// UTF-8 to UTF-16. Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

bool IsValidUtf8(std::string_view text);

// Without leading and trailing blanks (space, tab, CR, LF, VT, FF).
std::string_view TrimWhitespace(std::string_view text);

// Copies at most capacity units into buffer without a terminator and answers
// the full length (INT32_MAX at most): a caller whose buffer was too small
// asks again with one of that size.
int32_t CopyOut(std::u16string_view text, char16_t* buffer, int32_t capacity);
int32_t CopyOut(std::string_view bytes, char* buffer, int32_t capacity);

// Views over caller input with an explicit length; null or a negative length is empty.
std::u16string_view WideArg(const char16_t* text, int32_t length);
std::string_view ByteArg(const char* text, int32_t length);

}  // namespace quarvel
