// The remote configuration document: what the server publishes is read,
// and anything else is no configuration, without a crash.
#include <gtest/gtest.h>

#include "report/config_data.h"

namespace pellago {
namespace {

// As Boost's XML output archive writes a ConfigData pointer named
// "pConfigData" (here by an older Boost, archive version 17).
constexpr char kPublished[] = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes" ?>
<!DOCTYPE boost_serialization>
<boost_serialization signature="serialization::archive" version="17">
<pConfigData class_id="0" tracking_level="1" version="0" object_id="_0">
	<m_mapKeyValue class_id="1" tracking_level="0" version="0">
		<count>2</count>
		<item_version>0</item_version>
		<item class_id="2" tracking_level="0" version="0">
			<first>news</first>
			<second class_id="3" tracking_level="0" version="0">
				<count>0</count>
				<item_version>0</item_version>
			</second>
		</item>
		<item>
			<first>version</first>
			<second>
				<count>2</count>
				<item_version>0</item_version>
				<item class_id="4" tracking_level="0" version="0">
					<first>current</first>
					<second>1.2.0.0</second>
				</item>
				<item>
					<first>url</first>
					<second>http://example/pellago-1.2.0.0.tar.gz</second>
				</item>
			</second>
		</item>
	</m_mapKeyValue>
</pConfigData>
</boost_serialization>
)";

// Value returns an empty string when either the outer key or the inner key is absent.
TEST(ConfigData, PublishedDocumentIsRead) {
    std::optional<ConfigData> data = ParseConfigDocument(kPublished);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->m_mapKeyValue.size(), 2u);
    EXPECT_EQ(data->Value("version", "current"), "1.2.0.0");
    EXPECT_EQ(data->Value("version", "url"), "http://example/pellago-1.2.0.0.tar.gz");
    EXPECT_EQ(data->Value("version", "missing"), "");
    EXPECT_EQ(data->Value("missing", "current"), "");
}

// The URL holds &, < and >, which must be escaped on writing and restored on reading for the maps
// to compare equal.
TEST(ConfigData, WrittenDocumentReadsBack) {
    ConfigData data;
    data.m_mapKeyValue["version"]["current"] = "3.0.0.1";
    data.m_mapKeyValue["version"]["url"] = "http://h/a?b=1&c=<2>";
    std::optional<ConfigData> back = ParseConfigDocument(WriteConfigDocument(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->m_mapKeyValue, data.m_mapKeyValue);
}

// Each case is one change to the published text, or something else entirely, and every one must
// parse to no configuration.
TEST(ConfigData, AnythingElseIsNoConfiguration) {
    const std::string published = kPublished;
    // Only the first match is replaced, so "<count>2</count>" changes the outer map's count and
    // "version=\"17\"" changes the archive signature line.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = published;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Comments, entities, empty elements and extra attributes are all rejected, so only the exact
    // shape the archive writes is accepted.
    const std::string cases[] = {
        "",
        "not xml at all",
        "<?xml version=\"1.0\"?><config><version current=\"9.0.0.0\"/></config>",
        published.substr(0, published.size() / 2),  // cut in the middle
        replaced("pConfigData", "pOtherData"),
        replaced("<count>2</count>", "<count>2000000000</count>"),  // more items than there are
        replaced("<count>2</count>", "<count>-1</count>"),
        replaced("version=\"17\"", "version=\"99\""),  // a later archive format
        replaced("object_id=\"_0\"", "object_id_reference=\"_7\""),
        replaced("class_id=\"0\"", "class_id=\"99\""),
        replaced("</m_mapKeyValue>", ""),
        replaced("<count>2</count>", "<count>1</count>"),  // fewer items than there are
        replaced(R"(class_id="0" tracking_level="1" version="0" object_id="_0">)", R"(class_id="-1">)"),  // null
        replaced(R"(tracking_level="1" version="0")", R"(tracking_level="1" version="1")"),  // a later class version
        replaced("<first>url</first>", "<first>u&rl;</first>"),  // an entity the archive never writes
        replaced("<first>news</first>", "<first>news</first><!-- a comment -->"),
        replaced("<second>1.2.0.0</second>", "<second/>"),
        replaced("<item_version>0</item_version>", "<item_version>x</item_version>"),
        replaced("tracking_level=\"1\"", "tracking_level=\"1\" onload=\"x\""),
        published + "<trailing/>",
    };
    // Printing the text on failure shows which case was accepted.
    for (const std::string& text : cases) EXPECT_FALSE(ParseConfigDocument(text)) << text;
}

// The first 1024 bytes are "abc", a zero byte and 1020 'x' (3 + 1 + 1020); that read keeps "abc",
// and the next read keeps "def" up to its zero byte, giving "abcdef".
TEST(ConfigData, EachReadOfTheBodyEndsAtItsFirstZeroByte) {
    std::string body = "abc";
    body += '\0';
    body += std::string(1020, 'x');  // the rest of the first 1024 bytes
    body += "def";
    body += '\0';
    body += "ghi";
    EXPECT_EQ(BodyAsText(body), "abcdef");
    // Text without a zero byte comes back unchanged, and an empty body gives empty text.
    EXPECT_EQ(BodyAsText("plain"), "plain");
    EXPECT_EQ(BodyAsText(""), "");
}

}  // namespace
}  // namespace pellago
