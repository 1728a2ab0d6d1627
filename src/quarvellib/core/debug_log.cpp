#include "core/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace quarvel {

bool DebugLogEnabled() {
    static const bool enabled = std::getenv("PELLAGO_DEBUG") != nullptr;
    return enabled;
}

void DebugLog(const char* format, ...) {
    if (!DebugLogEnabled()) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // One fprintf so lines from different threads do not interleave.
    fprintf(stderr, "%s\n", line);
}

}  // namespace quarvel
