// The report texts: the referer code, the report paths, the server setting
// and the version comparison of the upgrade check.
#include <gtest/gtest.h>

#include "report/report_text.h"

namespace pellago {
namespace {

TEST(ReportText, RefererCodeIsUtf8PerCodeUnitInLowerCaseHex) {
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", ""},
        {u"abc", "616263"},
        {u"http://a/?x=1", "687474703a2f2f612f3f783d31"},
        {u"\u00e9", "c3a9"},
        {u"\u4e2d", "e4b8ad"},
        // U+1F600: each surrogate half on its own, three bytes each.
        {u"\U0001F600", "eda0bdedb880"},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(EncodeReportText(text), code);
}

TEST(ReportText, ReportPathsCarryVersionKindAndReferer) {
    EXPECT_EQ(StartReportPath("1.2.3.4"), "report.php?action=2&ver=1.2.3.4");
    EXPECT_EQ(CompletionReportPath(ReportedTaskKind::kUrl, "616263", "1.2.3.4"),
              "report.php?action=3&ver=1.2.3.4&t=0&r=616263");
    EXPECT_EQ(CompletionReportPath(ReportedTaskKind::kMagnet, "", "1.2.3.4"), "report.php?action=3&ver=1.2.3.4&t=1&r=");
    EXPECT_EQ(CompletionReportPath(ReportedTaskKind::kBittorrent, "", "1.2.3.4"),
              "report.php?action=3&ver=1.2.3.4&t=2&r=");
    // The build's own version, four numbers.
    EXPECT_EQ(StartReportPath(), "report.php?action=2&ver=" + std::string(ProgramVersion()));
    EXPECT_TRUE(IsNewerVersion(ProgramVersion(), "0.0.0.0"));
}

TEST(ReportText, ServerSettingBecomesABaseUrlOrNothing) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"   ", ""},
        {"http://", ""},
        {"http://reports.example", "http://reports.example/"},
        {"  http://127.0.0.1:8080/pellago/  ", "http://127.0.0.1:8080/pellago/"},
        {"HTTP://Example/", "HTTP://Example/"},
        {"https://example/", ""},  // our GET speaks plain HTTP only
        {"ftp://example/", ""},
        {"example/", ""},
        {"http://example/?q=", ""},
        {"http://example/#x", ""},
        {"http://exa mple/", ""},
        {"http://example/\r\nX: y", ""},
    };
    for (const auto& [setting, base] : cases) EXPECT_EQ(ReportServerBase(setting), base) << setting;
}

TEST(ReportText, NewerVersionComparesInOrderOfSignificance) {
    const std::pair<const char*, bool> cases[] = {
        {"1.1.10.1667", true},
        {"1.1.11.0", true},
        {"1.2.0.0", true},
        {"2.0.0.0", true},
        {"1.1.10.1666", false},  // equal
        {"1.0.99.0", false},  // a greater third number of an older version
        {"1.1.9.1700", false},  // a greater fourth number of an older version
        {"0.9.99.9999", false},
        {"1.1.10", false},  // three numbers
        {"", false},
        {"1.2.x.0", false},
        {"-1.2.0.0", false},
        {"1.2.+0.0", false},
        {"99999999999.0.0.0", false},  // too large for the number
        {" 1.2.0.0", true},
        {"1.2.0.0-beta", true},  // the pattern stops after the fourth number
    };
    for (const auto& [text, newer] : cases) EXPECT_EQ(IsNewerVersion(text, "1.1.10.1666"), newer) << text;
    EXPECT_FALSE(IsNewerVersion("2.0.0.0", "1.1.10"));  // our own version unreadable: nothing is newer
}

}  // namespace
}  // namespace pellago
