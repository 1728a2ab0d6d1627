#pragma once
// The texts the program sends to its report server: the report paths, the
// referer code, and the version comparison of the upgrade check.
#include <string>
#include <string_view>

namespace pellago {

// The version this program was built as, four numbers ("1.1.10.1666").
std::string_view ProgramVersion();

// Each UTF-16 code unit as UTF-8 on its own (a surrogate pair gives two
// three-byte sequences), each byte as two lower-case hex digits:
// "abc" gives "616263".
std::string EncodeReportText(std::u16string_view text);

// Task kinds of the completion report.
enum class ReportedTaskKind { kUrl = 0, kMagnet = 1, kBittorrent = 2 };

// Paths below the server's base URL.
std::string StartReportPath(std::string_view version = ProgramVersion());
std::string CompletionReportPath(ReportedTaskKind kind, std::string_view refererCode,
                                 std::string_view version = ProgramVersion());
inline constexpr std::string_view kRemoteConfigPath = "pellagoconfig";

// The server's base URL as the reports need it: "http://" (any case), a
// host and a trailing "/" (added when missing). Anything else, or an empty
// setting, gives "", and then nothing is ever sent.
std::string ReportServerBase(std::string_view setting);

// Both texts hold four decimal numbers separated by dots (anything after the
// fourth is ignored), and `text` is the later version, the numbers compared
// in order of significance: 1.0.99.0 is older than 1.1.10.1666.
bool IsNewerVersion(std::string_view text, std::string_view current = ProgramVersion());

}  // namespace pellago
