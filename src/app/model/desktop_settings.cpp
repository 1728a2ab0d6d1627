// Linux stand-ins for the two registry values: the autostart entry and an
// INI file in the configuration folder.
#include <algorithm>
#include <system_error>
#include <vector>

#include "model/app_folders.h"
#include "model/application_option.h"
#include "model/file_util.h"
#include "model/text_convert.h"

namespace pellago {

namespace {

// Exec quoting of the desktop entry rules: the path is one argument
// whatever it contains, and no character of it can end the line or expand.
std::string QuoteExecArgument(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;  // then the string-value escapes of the file
    for (char c : quoted) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        case '%': escaped += "%%"; break;  // field codes start with %
        default: escaped += c;
        }
    }
    return escaped;
}

// A line break inside a value would start a new key.
std::string SingleLine(std::string value) {
    std::erase_if(value, [](char c) { return c == '\n' || c == '\r'; });
    return value;
}

// Sets one key of one section, keeping every other line of the file.
void SetIniValue(const std::filesystem::path& path, const std::string& section, const std::string& key,
                 const std::string& value) {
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
    const std::string header = "[" + section + "]";
    const std::string entry = key + "=" + SingleLine(value);
    auto first = std::find(lines.begin(), lines.end(), header);
    if (first == lines.end()) {
        lines.push_back(header);
        lines.push_back(entry);
    } else {
        auto next = std::find_if(first + 1, lines.end(), [](const std::string& l) { return !l.empty() && l[0] == '['; });
        auto existing = std::find_if(first + 1, next, [&](const std::string& l) { return l.rfind(key + "=", 0) == 0; });
        if (existing != next) *existing = entry;
        else lines.insert(next, entry);
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    CreateFolders(path.parent_path(), 0700);
    WriteWholeFile(path, text, FileAccess::kShared);
}

}  // namespace

std::string AutostartEntryText(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Pellago\n"
           "Exec=" +
           QuoteExecArgument(executable.native()) +
           " /autorun\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void SetAutoStart(bool bEnable, const AppFolders& folders) {
    const std::filesystem::path entry = folders.AutostartEntry();
    std::error_code ignored;
    if (!bEnable) {
        std::filesystem::remove(entry, ignored);
        return;
    }
    // Whatever is already there, even an entry naming another program, stays.
    if (std::filesystem::symlink_status(entry, ignored).type() != std::filesystem::file_type::not_found) return;
    std::filesystem::create_directories(entry.parent_path(), ignored);
    WriteWholeFile(entry, AutostartEntryText(folders.ExecutablePath()), FileAccess::kShared);
}

void WriteMonitorFileTypes(const ApplicationOption& option, const AppFolders& folders) {
    SetIniValue(folders.SettingsIniFile(), "Pellago", "MonitorFileType", Utf16ToUtf8(option.m_strMonitorFileTypes));
}

}  // namespace pellago
