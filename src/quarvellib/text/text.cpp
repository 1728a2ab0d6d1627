/*
 * Converts text between UTF-16 and UTF-8 and bridges raw caller pointers and buffers. AppendUtf8
 * encodes one code point and DecodeUtf8 decodes one sequence, rejecting overlong forms and values
 * above 0x10FFFF but accepting surrogate halves. The two UTF-16 encoders differ only in whether
 * valid surrogate pairs are joined. Utf8ToUtf16 replaces each undecodable byte with U+FFFD, while
 * IsValidUtf8 also rejects surrogates. CopyOut, WideArg and ByteArg turn pointer and length pairs
 * into views and report full lengths.
 */
#include "text/text.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace quarvel {

namespace {

// The byte count follows the range of the value. Example: U+00E9 gives 0xC3 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when invalid.
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t& cp) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    // The caller guarantees that i < text.size().
    uint8_t lead = byte(i);
    size_t length;
    uint32_t minimum;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // minimum is the smallest value that needs this many bytes, so an overlong form such as C0
        // 80 decodes to 0, falls below 0x80 and is rejected.
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF) return 0;
    // Surrogate halves are let through: the engine's own per-unit encoding
    // produces them and they must come back unchanged.
    return length;
}

}  // namespace

std::string Utf16ToUtf8PerUnit(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t unit : text) AppendUtf8(out, unit);
    return out;
}

std::string Utf16ToUtf8Path(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t unit = text[i];
        // Only a high half directly followed by a low half is joined, and lone halves fall through
        // to per-unit encoding. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            uint32_t cp = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            AppendUtf8(out, cp);
            ++i;
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp;
        size_t length = DecodeUtf8(text, i, cp);
        // Only the bad byte is skipped, so decoding resumes at the next byte. A trailing E2 82
        // therefore yields two U+FFFD.
        if (length == 0) {
            out += u'\xFFFD';
            ++i;
            continue;
        }
        i += length;
        // Example: 0x1F600 minus 0x10000 is 0xF600, which gives D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        uint32_t cp;
        size_t length = DecodeUtf8(text, i, cp);
        // This check is stricter than the decoder, so per-unit output that contains surrogate
        // halves counts as invalid.
        if (length == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string_view TrimWhitespace(std::string_view text) {
    constexpr std::string_view kWhite = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(kWhite);
    // Empty or all-blank text gives an empty view.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

static int32_t FullLength(size_t size) { return static_cast<int32_t>(std::min<size_t>(size, INT32_MAX)); }

int32_t CopyOut(std::u16string_view text, char16_t* buffer, int32_t capacity) {
    // A null buffer or a non-positive capacity copies nothing but still returns the length, which
    // serves as a size query.
    if (buffer != nullptr && capacity > 0)
        std::copy_n(text.data(), std::min(text.size(), static_cast<size_t>(capacity)), buffer);
    return FullLength(text.size());
}

int32_t CopyOut(std::string_view bytes, char* buffer, int32_t capacity) {
    if (buffer != nullptr && capacity > 0)
        std::memcpy(buffer, bytes.data(), std::min(bytes.size(), static_cast<size_t>(capacity)));
    return FullLength(bytes.size());
}

std::u16string_view WideArg(const char16_t* text, int32_t length) {
    if (text == nullptr || length <= 0) return {};
    return {text, static_cast<size_t>(length)};
}

std::string_view ByteArg(const char* text, int32_t length) {
    if (text == nullptr || length <= 0) return {};
    return {text, static_cast<size_t>(length)};
}

}  // namespace quarvel
