/*
 * Formats a task's progress into one line on stderr. Update reads the total, the downloaded size
 * and the speed from the engine on each call, and builds a line with the percentage, the sizes,
 * the rate, any extra text and the time left. On a terminal the line is redrawn in place;
 * otherwise a new line is printed at most every five seconds, unless the update is final. Finish
 * ends an open terminal line so later output starts on a fresh line.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace pellago::cli {

std::string Bytes(int64_t value) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double amount = static_cast<double>(value);
    int unit = 0;
    // Example: 1536 gives "1.5 KiB". The loop stops at TiB, so larger values show as a large
    // number of TiB.
    while (amount >= 1024 && unit < 4) {
        amount /= 1024;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", amount, units[unit]);
    return text;
}

namespace {

std::string Duration(int64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                 static_cast<long long>(seconds / 60 % 60));
    else
        snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(seconds / 60),
                 static_cast<long long>(seconds % 60));
    return text;
}

}  // namespace

Progress::Progress(bool quiet) : m_bQuiet(quiet), m_bTerminal(isatty(STDERR_FILENO) != 0) {}

void Progress::Update(QuarvelTask task, bool final, const std::string& extra) {
    if (m_bQuiet) return;
    int64_t total = TaskGetTotalSize(task);
    int64_t done = TaskGetDownloadedSize(task);
    int64_t speed = final ? 0 : TaskGetDownloadSpeed(task);
    std::string line;
    char percent[16] = "  ?%";
    // An unknown or zero total shows "  ?%"; a negative total also drops the "of" part.
    if (total > 0) snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(done * 100 / total));
    line = std::string(percent) + "  " + Bytes(done) + (total >= 0 ? " of " + Bytes(total) : "") + "  " +
           Bytes(speed) + "/s";
    if (!extra.empty()) line += "  " + extra;
    // Example: 100 MiB left at 1 MiB/s is 100 seconds, shown as "1m40s left".
    if (total > 0 && speed > 0 && done < total) line += "  " + Duration((total - done) / speed) + " left";
    if (m_bTerminal) {
        fprintf(stderr, "\r%-79s", line.c_str());
        m_bLineOpen = true;
    } else {
        auto now = std::chrono::steady_clock::now();
        if (!final && now - m_lastPlain < std::chrono::seconds(5)) return;
        m_lastPlain = now;
        fprintf(stderr, "%s\n", line.c_str());
    }
    fflush(stderr);
}

void Progress::Finish() {
    if (m_bLineOpen) fputc('\n', stderr);
    m_bLineOpen = false;
}

}  // namespace pellago::cli
