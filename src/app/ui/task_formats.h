#pragma once
// The task list's number formats.
#include <QString>
#include <cstdint>

namespace pellago {

// "512 B", "1.50 K", "2.00 M", "3.25 G"; an unknown size (-1) shows "-1 B".
QString FormatSize(int64_t bytes);
// "1.00K/S" above 1023 bytes per second, else "1023B/S".
QString FormatRate(int64_t bytesPerSecond);
// "hh:mm:ss" (hours not limited to two digits) while running with a rate
// and a known size; empty otherwise.
QString FormatRemaining(bool bRunning, int64_t bytesPerSecond, int64_t total, int64_t downloaded);
// Percent for the progress bar, capped at 100; -1 draws no bar. A size
// that is unknown or 0 shows 100 for a completed URL task.
double ProgressPercent(int64_t total, int64_t downloaded, bool bCompletedUrlTask);

}  // namespace pellago
