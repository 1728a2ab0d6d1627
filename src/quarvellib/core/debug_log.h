#pragma once

namespace quarvel {

// One line to standard error, only when PELLAGO_DEBUG is set in the environment.
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool DebugLogEnabled();

}  // namespace quarvel
