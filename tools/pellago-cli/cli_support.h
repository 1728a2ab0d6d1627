#pragma once
// What the command line's download modes share: text conversions, engine
// values read into growing buffers, and the side file that keeps progress.
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "cli_options.h"
#include "quarvel.h"

namespace pellago::cli {

std::u16string W(const std::string& text);
std::string Narrow(const std::u16string& text);

// A side file far larger than any resume record is not one.
constexpr off_t kSideFileLimit = 64 << 20;

enum class SideFile { kMissing, kRead, kUnreadable };

// Reads NAME.cfg, which anyone may have put in the folder: only a plain
// file of a plausible size, never through a link (and a planted FIFO must
// not hang the open).
SideFile ReadSideFile(const std::string& path, std::string& content);
// Written under another name, synced and renamed; 0 or the errno.
int WriteAtomically(const std::string& path, const std::string& content);
// Saves the resume record, warning once when the side file cannot be written.
void SaveSideFile(const std::string& path, const std::string& record);

// A value the engine copies into a buffer: the answer is its full length,
// so a buffer that was too small is grown and the call made again (until
// the value, which may grow in between, fits).
// A first capacity for a file name or path (Linux's PATH_MAX); ReadValue
// grows it when a name is longer.
constexpr int32_t kPathCapacity = 4096;
template <class Char, class Fn>
std::basic_string<Char> ReadValue(int32_t capacity, Fn fn) {
    std::basic_string<Char> value(static_cast<size_t>(capacity), Char{});
    for (;;) {
        int32_t length = fn(value.data(), static_cast<int32_t>(value.size()));
        if (length <= static_cast<int32_t>(value.size())) {
            value.resize(static_cast<size_t>(std::max(length, 0)));
            return value;
        }
        value.resize(static_cast<size_t>(length));
    }
}


// The absolute save folder for `-d` (the current folder without it), made
// with its parents when missing; false, after saying why, when it is not a
// folder and cannot be made one.
bool PrepareSaveFolder(const std::string& option, std::string& directory);

// --proxy, for every connection of the run (peers and trackers too).
void ApplyProxy(const Options& options);

std::string ResumeData(QuarvelTask task);
std::string ErrorText(int32_t code);
// The task's error with the values behind it (TaskGetErrorText); empty when none.
std::string TaskErrorText(QuarvelTask task);
std::string FileName(QuarvelTask task);
// Text from a torrent file goes to a terminal: control characters in it
// (escape sequences included) are shown as "?".
std::string Printable(std::string text);

}  // namespace pellago::cli
