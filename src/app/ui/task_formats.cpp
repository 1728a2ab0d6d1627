/*
 * Turns byte counts, rates and progress into the task list's column texts, using 1024-based units
 * with two decimals.
 */
#include "task_formats.h"

#include <algorithm>

namespace pellago {

QString FormatSize(int64_t bytes) {
    if (bytes < 1024) return QString::number(bytes) + u" B"_qs;
    // For example, 1536 bytes is 1536/1024 = 1.50 K; each unit holds values below the next power
    // of 1024.
    if (bytes < 1048576) return QString::asprintf("%.2f K", static_cast<double>(bytes) / 1024);
    if (bytes < 1073741824) return QString::asprintf("%.2f M", static_cast<double>(bytes) / 1048576);
    return QString::asprintf("%.2f G", static_cast<double>(bytes) / 1073741824);
}

QString FormatRate(int64_t bytesPerSecond) {
    // There is only one step up: 5 MB/s shows as 5120.00K/S.
    if (bytesPerSecond > 1023) return QString::asprintf("%.2fK/S", static_cast<double>(bytesPerSecond) / 1024);
    return QString::number(bytesPerSecond) + u"B/S"_qs;
}

QString FormatRemaining(bool bRunning, int64_t bytesPerSecond, int64_t total, int64_t downloaded) {
    if (!bRunning || bytesPerSecond == 0 || total == -1) return {};
    // A count past the size (a server that sent more) is no negative time.
    int64_t seconds = std::max<int64_t>(0, (total - downloaded) / bytesPerSecond);
    return QString::asprintf("%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                             static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
}

double ProgressPercent(int64_t total, int64_t downloaded, bool bCompletedUrlTask) {
    if (total > 0) return std::min<double>(100.0, static_cast<double>(downloaded) * 100.0 / static_cast<double>(total));
    // Without a positive size, only a completed URL task shows 100; any other task gets -1 and no
    // bar.
    return bCompletedUrlTask ? 100.0 : -1.0;
}

}  // namespace pellago
