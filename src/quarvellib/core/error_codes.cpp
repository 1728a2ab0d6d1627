#include "core/error_codes.h"

#include <cstring>
#include <iterator>

#include "text/text.h"

namespace quarvel {

namespace {

struct ErrorName {
    int32_t m_nCode;
    const char16_t* m_pName;
};

constexpr ErrorName kErrorNames[] = {
#define QUARVEL_ERROR_NAME(constant, number, name) {constant, name},
    QUARVEL_ERROR_TABLE(QUARVEL_ERROR_NAME)
#undef QUARVEL_ERROR_NAME
};

// A number given twice would make the second row's name unreachable.
constexpr bool StrictlyAscending() {
    for (size_t i = 1; i < std::size(kErrorNames); ++i)
        if (kErrorNames[i - 1].m_nCode >= kErrorNames[i].m_nCode) return false;
    return true;
}
static_assert(StrictlyAscending(), "error codes are listed once each, in ascending order");

}  // namespace

const char16_t* ErrorNameOf(int32_t code) {
    for (const ErrorName& entry : kErrorNames)
        if (entry.m_nCode == code && entry.m_pName != nullptr) return entry.m_pName;
    return u"UNKNOWN_ERROR";
}

std::u16string FormatErrorText(int32_t code) {
    if (code >= kFirstEngineError) return ErrorNameOf(code);
    // glibc answers "Unknown error N" for numbers it has no text for; the
    // name lookup tells those apart so they become the empty string.
    if (code != 0 && strerrorname_np(code) == nullptr) return {};
    char buffer[256];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return Utf8ToUtf16(text);
}

}  // namespace quarvel
