// Linux stand-ins for the two registry values: the autostart entry and an
// INI file in the configuration folder.
#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "model/app_folders.h"
#include "model/application_option.h"
#include "model/desktop_integration.h"
#include "model/file_util.h"
#include "model/text_convert.h"

namespace pellago {

namespace {

// A line break inside a value would start a new key.
std::string SingleLine(std::string value) {
    // For example, "a\nb\r" becomes "ab".
    std::erase_if(value, [](char c) { return c == '\n' || c == '\r'; });
    return value;
}

// Splits on "\n", and a missing file gives no lines. A final newline adds no empty last line, so
// "a\nb\n" gives {"a", "b"}; a "\r" before the newline stays in its line.
std::vector<std::string> IniLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    if (auto text = ReadWholeFile(path)) {
        size_t start = 0;
        while (start < text->size()) {
            size_t end = text->find('\n', start);
            if (end == std::string::npos) end = text->size();
            lines.push_back(text->substr(start, end - start));
            start = end + 1;
        }
    }
    return lines;
}

// Sets one key of one section, keeping every other line of the file.
void SetIniValue(const std::filesystem::path& path, const std::string& section, const std::string& key,
                 const std::string& value) {
    std::vector<std::string> lines = IniLines(path);
    const std::string header = "[" + section + "]";
    const std::string entry = key + "=" + SingleLine(value);
    // The header must match a whole line exactly. When it is absent, the header and entry are
    // appended at the end of the file.
    auto first = std::find(lines.begin(), lines.end(), header);
    if (first == lines.end()) {
        lines.push_back(header);
        lines.push_back(entry);
    } else {
        // The section ends at the next line starting with "["; a new key is inserted just before
        // it, so it stays inside its section.
        auto next = std::find_if(first + 1, lines.end(), [](const std::string& l) { return !l.empty() && l[0] == '['; });
        // rfind at position 0 is a prefix test: "Key=" matches "Key=1" but not "Keys=1". Only the
        // first match is replaced.
        auto existing = std::find_if(first + 1, next, [&](const std::string& l) { return l.rfind(key + "=", 0) == 0; });
        if (existing != next) *existing = entry;
        else lines.insert(next, entry);
    }
    std::string text;
    // Every line is written back with a newline, rewriting the whole file.
    for (const std::string& line : lines) text += line + "\n";
    // The settings folder is made readable by its owner only.
    CreateFolders(path.parent_path(), 0700);
    WriteWholeFile(path, text, FileAccess::kShared);
}

std::string GetIniValue(const std::filesystem::path& path, const std::string& section, const std::string& key) {
    bool inSection = false;
    for (std::string line : IniLines(path)) {
        // A trailing "\r" is dropped, so headers and values still match in files with CRLF line
        // ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Each header line sets or clears inSection, so only lines under a matching header are
        // searched, up to the next header; the first matching key wins.
        if (!line.empty() && line[0] == '[') inSection = line == "[" + section + "]";
        else if (inSection && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    // A missing key gives an empty string, the same as an empty value.
    return {};
}

constexpr char kSettingsSection[] = "Pellago";

}  // namespace

std::string ReadSettingsValue(const AppFolders& folders, const std::string& key) {
    return GetIniValue(folders.SettingsIniFile(), kSettingsSection, key);
}

void WriteSettingsValue(const AppFolders& folders, const std::string& key, const std::string& value) {
    SetIniValue(folders.SettingsIniFile(), kSettingsSection, key, value);
}

std::string AutostartEntryText(const std::filesystem::path& executable) {
    // The path is always quoted here, and the /autorun argument follows it.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Pellago\n"
           "Exec=" +
           ExecArgument(executable.native(), true) +
           " /autorun\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void SetAutoStart(bool bEnable, const AppFolders& folders) {
    const std::filesystem::path entry = folders.AutostartEntry();
    std::error_code ignored;
    if (!bEnable) {
        // Removing an entry that does not exist is not an error.
        std::filesystem::remove(entry, ignored);
        return;
    }
    // Whatever is already there, even an entry naming another program, stays.
    if (std::filesystem::symlink_status(entry, ignored).type() != std::filesystem::file_type::not_found) return;
    std::filesystem::create_directories(entry.parent_path(), ignored);
    WriteWholeFile(entry, AutostartEntryText(folders.ExecutablePath()), FileAccess::kShared);
}

void WriteMonitorFileTypes(const ApplicationOption& option, const AppFolders& folders) {
    // The value is stored as UTF-8.
    SetIniValue(folders.SettingsIniFile(), kSettingsSection, "MonitorFileType", Utf16ToUtf8(option.m_strMonitorFileTypes));
}

}  // namespace pellago
