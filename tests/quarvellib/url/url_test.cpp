/*
 * Table-driven checks of the URL helpers: parsing into parts, names taken from a URL, percent
 * encoding and decoding, query splitting, file-name repair, redirect resolution, referer stripping
 * and origin comparison. Each test runs rows of input and expected output through one helper, and
 * SCOPED_TRACE names the failing row. Parse rows share one Url object, so fields left over from a
 * previous row would also fail.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quarvel {
namespace {

// Rows that fail to parse still fix every field. A bad port leaves the scheme's default of 80 with
// host and path filled in, while a URL with no host gets port 0 and an empty directory.
struct ParseCase {
    std::string input;
    bool ok;
    int32_t scheme;
    std::string user;
    std::string password;
    std::string host;
    uint16_t port;
    std::string path;
    std::string directory;
    std::string fileName;
};

TEST(UrlTest, ParseSplitsEveryPart) {
    const ParseCase cases[] = {
        {"http://user:pa:ss@example.com:8080/a/b.zip?x=1", true, kSchemeHttp, "user", "pa:ss", "example.com",
         8080, "/a/b.zip?x=1", "/a/", "b.zip?x=1"},
        {"https://example.com", true, kSchemeHttps, "", "", "example.com", 443, "/", "/", ""},
        {"ftp://example.com:/pub/f", true, kSchemeFtp, "", "", "example.com", 21, "/pub/f", "/pub/", "f"},
        // A port outside 1-65535, or not a number, is no URL: never quietly port 80.
        {"http://example.com:65536/f", false, kSchemeHttp, "", "", "example.com", 80, "/f", "/", "f"},
        {"http://example.com:70000/f", false, kSchemeHttp, "", "", "example.com", 80, "/f", "/", "f"},
        {"http://example.com:0/f", false, kSchemeHttp, "", "", "example.com", 80, "/f", "/", "f"},
        {"http://example.com:x1/f", false, kSchemeHttp, "", "", "example.com", 80, "/f", "/", "f"},
        {"http://example.com:80x/f", false, kSchemeHttp, "", "", "example.com", 80, "/f", "/", "f"},
        // Hosts with bytes that would change the request.
        {std::string("http://ex\0ample.com/f", 21), false, kSchemeHttp, "", "", std::string("ex\0ample.com", 12), 80,
         "/f", "/", "f"},
        {"http://ex ample.com/f", false, kSchemeHttp, "", "", "ex ample.com", 80, "/f", "/", "f"},
        {"http://ex\r\nX: y/f", false, kSchemeHttp, "", "", "ex\r\nX", 80, "/f", "/", "f"},
        {"http://[::1/f", false, kSchemeHttp, "", "", "", 80, "/f", "/", "f"},
        {"http://[::1]x/f", false, kSchemeHttp, "", "", "::1", 80, "/f", "/", "f"},
        // The authority ends at "?" or "#" too; the fragment is never sent.
        {"http://example.com?q=1", true, kSchemeHttp, "", "", "example.com", 80, "/?q=1", "/", "?q=1"},
        {"http://example.com/a/b#top", true, kSchemeHttp, "", "", "example.com", 80, "/a/b", "/a/", "b"},
        {"HTTPS://Example.com/x", true, kSchemeHttps, "", "", "Example.com", 443, "/x", "/", "x"},
        {"udp://tracker.example:6969/announce", true, kSchemeUdp, "", "", "tracker.example", 6969, "/announce",
         "/", "announce"},
        {"httpu://239.255.255.250:1900", true, kSchemeHttpu, "", "", "239.255.255.250", 1900, "/", "/", ""},
        {"gopher://h/", true, kSchemeOther, "", "", "h", 0, "/", "/", ""},
        {"http://%75ser:p%40ss@h/", true, kSchemeHttp, "user", "p@ss", "h", 80, "/", "/", ""},
        {"ftp://anon:@h/", true, kSchemeFtp, "anon", "", "h", 21, "/", "/", ""},
        // The last "@" ends the credentials, wherever it is.
        {"http://a@b@host/p", true, kSchemeHttp, "a@b", "", "host", 80, "/p", "/", "p"},
        {"http://host/p@q", true, kSchemeHttp, "host/p", "", "q", 80, "/", "/", ""},
        // IPv6 literals: the colons inside the brackets are not the port's.
        {"http://[::1]:8080/x", true, kSchemeHttp, "", "", "::1", 8080, "/x", "/", "x"},
        {"https://[2001:db8::1]/", true, kSchemeHttps, "", "", "2001:db8::1", 443, "/", "/", ""},
        {"http://u:p@[::1]/", true, kSchemeHttp, "u", "p", "::1", 80, "/", "/", ""},
        {"magnet:?xt=urn:btih:0123", false, kSchemeOther, "", "", "", 0, "/", "", ""},
        {"http://", false, kSchemeHttp, "", "", "", 0, "/", "", ""},
        {"http://user:pw@", false, kSchemeHttp, "", "", "", 0, "/", "", ""},
    };
    // One object for every row: a parse must not keep fields of the last.
    Url url;
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.input);
        // Parse and IsValidUrl must agree on every row, and m_strUrl always holds the input
        // unchanged, even on failure.
        EXPECT_EQ(url.Parse(c.input), c.ok);
        EXPECT_EQ(IsValidUrl(c.input), c.ok);
        EXPECT_EQ(url.m_strUrl, c.input);
        EXPECT_EQ(url.m_nScheme, c.scheme);
        EXPECT_EQ(url.m_strUserName, c.user);
        EXPECT_EQ(url.m_strPassword, c.password);
        EXPECT_EQ(url.m_strHost, c.host);
        EXPECT_EQ(url.m_nPort, c.port);
        EXPECT_EQ(url.m_strPath, c.path);
        EXPECT_EQ(url.m_strDirectory, c.directory);
        EXPECT_EQ(url.m_strFileName, c.fileName);
    }
}

// Percent escapes are decoded as UTF-8 into UTF-16, so %E4%B8%AD%F0%9F%98%80 becomes one BMP
// character plus one surrogate pair. A trailing slash or a path made only of a query gives no
// name.
TEST(UrlTest, FileNameFromUrl) {
    const std::pair<std::string, std::u16string> cases[] = {
        {"http://user:pa:ss@example.com:8080/a/b.zip?x=1", u"b.zip"},
        {"https://example.com", u""},
        {"http://h/dir/", u""},
        {"http://h/?name=x.zip", u""},
        {"magnet:?xt=urn:btih:0123", u""},
        {"http://h/a%20b.zip", u"a b.zip"},
        {"http://h/%E4%B8%AD%F0%9F%98%80.txt", u"\u4E2D\U0001F600.txt"},
        // Decoding would give invalid UTF-8: the name stays encoded.
        {"http://h/%FF%FE.bin", u"%FF%FE.bin"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(FileNameFromUrl(input), expected);
    }
}

// Escapes that are already valid, such as %41, are kept; a "%" without two hex digits after it
// becomes %25, so "%4" gives "%254". The output uses lowercase hex. With reserved set, ; / ? = &
// are encoded as well.
TEST(UrlTest, PercentEncode) {
    struct Case {
        std::string input;
        bool reserved;
        std::string expected;
    };
    const Case cases[] = {
        {"/a b/file(1).zip", false, "/a%20b/file%281%29.zip"},
        {"%41%e4", false, "%41%e4"},
        {"100%", false, "100%25"},
        {"%4", false, "%254"},
        {"%zz", false, "%25zz"},
        {"a;b/c?d=e&f", false, "a;b/c?d=e&f"},
        {"a;b/c?d=e&f", true, "a%3bb%2fc%3fd%3de%26f"},
        {"~!*'<>#\"{}|\\^[]`", false, "%7e%21%2a'%3c%3e%23%22%7b%7d%7c%5c%5e%5b%5d%60"},
        {std::string("\x00\x1f\x7f\x80\xff", 5), false, "%00%1f%7f%80%ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(PercentEncode(c.input, c.reserved), c.expected);
    }
}

// Hex digits match in either case. A "%" that does not start a valid escape is kept literally: in
// "%%41" the first one stays and %41 becomes "A". The escape %00 yields a real NUL byte.
TEST(UrlTest, PercentDecode) {
    const std::pair<std::string, std::string> cases[] = {
        {"a%20b", "a b"},
        {"%e4%B8%Ad", "\xe4\xb8\xad"},
        {"%%41", "%A"},
        {"%4", "%4"},
        {"%g1%", "%g1%"},
        {"%00x", std::string("\0x", 2)},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(PercentDecode(input), expected);
    }
}

// base is the text before the "?", and pairs split on "&". A later duplicate key overwrites an
// earlier one (a=3), while pieces with no "=" or with two of them are dropped; an empty key or
// value is kept. A second "?" or no "?" fails. base and items start with stale values, so each
// call must reset both.
TEST(UrlTest, ParseQuery) {
    struct Case {
        std::string input;
        bool ok;
        std::string base;
        std::map<std::string, std::string> items;
    };
    const Case cases[] = {
        {"/announce?a=1&b=2&a=3", true, "/announce", {{"a", "3"}, {"b", "2"}}},
        {"x?a&b=1=2&c=&=d&&", true, "x", {{"c", ""}, {"", "d"}}},
        {"?", true, "", {}},
        {"x?a=1?b=2", false, "", {}},
        {"no-query", false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string base = "stale";
        std::map<std::string, std::string> items = {{"stale", "1"}};
        EXPECT_EQ(ParseQuery(c.input, base, items), c.ok);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(items, c.items);
    }
}

// Path separators, : * ? " < > | + , and control characters such as tab, bell and DEL each become
// "_". "." and ".." become a single "_". Names over 260 UTF-16 units are cut to 260, and an empty
// name stays empty but invalid.
TEST(UrlTest, FileNameValidity) {
    const std::u16string longest(260, u'x');
    const std::u16string tooLong(261, u'x');
    struct Case {
        std::u16string input;
        bool valid;
        std::u16string made;
    };
    const Case cases[] = {
        {u"a:b?.txt", false, u"a_b_.txt"},
        {u"report 2024.pdf", true, u"report 2024.pdf"},
        {u"\\/:*?\"<>|+,", false, u"___________"},
        {u"tab\there/x", false, u"tab_here_x"},
        {u"", false, u""},
        {u"bell\a.txt", false, u"bell_.txt"},
        {u"del\x7f", false, u"del_"},
        {u".", false, u"_"},
        {u"..", false, u"_"},
        {longest, true, longest},
        {tooLong, false, longest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(IsValidFileName(c.input), c.valid);
        EXPECT_EQ(MakeValidFileName(c.input), c.made);
    }
}

struct ResolveCase {
    std::string location;
    std::string expected;
};

// The base is parsed once; if that fails the ASSERT ends this helper before any row runs.
void ExpectResolved(const std::string& current, const std::vector<ResolveCase>& cases) {
    Url base;
    ASSERT_TRUE(base.Parse(current));
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(current + " + " + c.location);
        EXPECT_EQ(ResolveRedirect(base, c.location), c.expected);
    }
}

// The reference resolution examples of RFC 3986 section 5.4.
TEST(UrlTest, ResolveRedirectFollowsTheRfcExamples) {
    // Fragments are removed from every result, so "#s" gives the base itself and "g#s" ends at g.
    // Excess ".." segments stop at the root.
    ExpectResolved("http://a/b/c/d;p?q", {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g#s/../x", "http://a/b/c/g"},
        {"http:g", "http:g"},
    });
}

// Relative locations keep scheme, credentials, host and port. An "@" in a path or query is written
// as %40, so "//cdn.example" and absolute URLs are the only way the host changes, and they drop
// the credentials and port.
TEST(UrlTest, RelativeRedirectKeepsSchemeHostAndPort) {
    const std::string current = "https://user:pw@dl.example:8443/files/v1/setup.exe?token=1";
    ExpectResolved(current, {
        {"a/b.zip", "https://user:pw@dl.example:8443/files/v1/a/b.zip"},
        {"/mirror/b.zip", "https://user:pw@dl.example:8443/mirror/b.zip"},
        {"../v2/setup.exe", "https://user:pw@dl.example:8443/files/v2/setup.exe"},
        {"?token=2", "https://user:pw@dl.example:8443/files/v1/setup.exe?token=2"},
        // An "@" would otherwise be read as the end of credentials.
        {"/x@evil.example/y?z=@", "https://user:pw@dl.example:8443/x%40evil.example/y?z=%40"},
        {"//cdn.example/b.zip", "https://cdn.example/b.zip"},
        {"http://other.example/b.zip#part", "http://other.example/b.zip"},
        {"ftp://files.example/b.zip", "ftp://files.example/b.zip"},
    });
    // Each result is parsed back to confirm that scheme, host, port and user name survive,
    // including a path that tries to climb past the root.
    Url base;
    ASSERT_TRUE(base.Parse(current));
    for (const char* location : {"a/b.zip", "/b.zip", "../../../b", "?q", "", "/x@evil.example/"}) {
        SCOPED_TRACE(location);
        Url next;
        ASSERT_TRUE(next.Parse(ResolveRedirect(base, location)));
        EXPECT_EQ(next.m_nScheme, kSchemeHttps);
        EXPECT_EQ(next.m_strHost, "dl.example");
        EXPECT_EQ(next.m_nPort, 8443);
        EXPECT_EQ(next.m_strUserName, "user");
    }
    // An IPv6 host is written back inside brackets, ahead of its port.
    ExpectResolved("http://[::1]:8080/a/b", {{"c", "http://[::1]:8080/a/c"}});
}


// Credentials and fragment are removed, an https referer sent to an http target becomes empty, and
// http to https keeps it. Text that does not parse is returned as is, and an IPv6 host keeps its
// brackets and port with no path added.
TEST(UrlTest, RefererKeepsNoCredentialsAndNeverLeavesHttps) {
    struct Case {
        std::string referer, target, expected;
    };
    const Case cases[] = {
        {"http://u:p@a.example/x?q=1#f", "http://b.example/", "http://a.example/x?q=1"},
        {"https://a.example/secret?token=1", "http://b.example/", ""},
        {"https://a.example/page", "https://b.example/", "https://a.example/page"},
        {"http://a.example/page", "https://b.example/", "http://a.example/page"},
        {"http://user@[::1]:8080#top", "http://b.example/", "http://[::1]:8080"},
        {"not a url", "http://b.example/", "not a url"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.referer);
        Url target;
        ASSERT_TRUE(target.Parse(c.target));
        EXPECT_EQ(RefererFor(c.referer, target), c.expected);
    }
}

// The host is compared case-insensitively and an explicit :80 equals http's default port.
// Credentials and path are ignored, while scheme, port or host differing makes the origins differ.
TEST(UrlTest, OriginIsSchemeHostAndPort) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"http://Example.com/a", "http://example.COM:80/b", true},
        {"http://u:p@example.com/", "http://example.com/", true},
        {"http://example.com/", "https://example.com/", false},
        {"http://example.com/", "http://example.com:8080/", false},
        {"http://example.com/", "http://www.example.com/", false},
        {"http://example.com/", "ftp://example.com/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " " + c.b);
        Url a, b;
        ASSERT_TRUE(a.Parse(c.a) && b.Parse(c.b));
        EXPECT_EQ(SameOrigin(a, b), c.same);
    }
}

}  // namespace
}  // namespace quarvel
