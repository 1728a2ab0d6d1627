/*
 * Tests cookie handling at three levels. Cookie::Parse and the domain, path and date matchers get
 * literal inputs. The CookieStore singleton is checked for storing and lookup with the current
 * time passed in. An nginx run then has one HttpSourceConnection receive Set-Cookie headers and
 * later connections send them. CookieStore::Instance() is process-wide state, so each store test
 * clears it before and after use and no case leaks cookies into another. Expected values are
 * spelled out per case in tables, so a new rule is added as a new row.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/engine_settings.h"
#include "quarvellib/url/source_harness.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "url/cookie.h"
#include "url/cookie_store.h"
#include "url/http_source_connection.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

// Seconds since the Unix epoch for the instant in the trailing comment; the parse, date and lookup
// tests all use it so their expiry comparisons line up.
constexpr int64_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// One row per Set-Cookie header: the request host it arrives from, whether Parse accepts it and,
// when it does, every field the Cookie must carry; rejected rows leave the rest empty because
// those fields are never compared.
struct ParseCase {
    const char* header;
    std::string host;
    bool ok;
    std::string name, value, domain, path;
    int64_t expires;
    bool secure;
};

// Every row is parsed against the request path /dir/file.zip?x=/y, so a cookie without a path
// attribute expects /dir: the query is not read for the default path and the last segment is
// dropped.
TEST(CookieTest, ParseReadsNameValueAndAttributes) {
    // A bare token becomes the value with an empty name, and a repeated path keeps the last one.
    // An unreadable expires, or one spelled Expires, leaves 0 for no expiry, though SeCuRe in any
    // case is honoured. The epoch is stored as 1 so it still deletes. A second '=' in the value or
    // in an attribute rejects the whole header.
    const ParseCase cases[] = {
        {"a=b", "W.d.e", true, "a", "b", "w.d.e", "/dir", 0, false},
        {" a = b ; path=/p; domain=.d.e; secure", "w.d.e", true, "a", "b", "d.e", "/p", 0, true},
        {"a=b; SeCuRe; httponly", "w.d.e", true, "a", "b", "w.d.e", "/dir", 0, true},
        {"a=; path=/p", "w.d.e", true, "a", "", "w.d.e", "/p", 0, false},
        {"lonely", "w.d.e", true, "", "lonely", "w.d.e", "/dir", 0, false},
        {"a=b; path=/x; path=/y", "w.d.e", true, "a", "b", "w.d.e", "/y", 0, false},
        {"a=b;;", "w.d.e", true, "a", "b", "w.d.e", "/dir", 0, false},
        {"a=b; expires=Sun, 06 Nov 1994 08:49:37 GMT", "w.d.e", true, "a", "b", "w.d.e", "/dir", kNov1994, false},
        // Attribute names are compared as written.
        {"a=b; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Path=/p", "w.d.e", true, "a", "b", "w.d.e", "/dir", 0, false},
        {"a=b; expires=someday", "w.d.e", true, "a", "b", "w.d.e", "/dir", 0, false},
        // The epoch deletes a cookie; it must not read as "no expiry".
        {"a=b; expires=Thu, 01 Jan 1970 00:00:00 GMT", "w.d.e", true, "a", "b", "w.d.e", "/dir", 1, false},
        {"a=b=c", "w.d.e", false, "", "", "", "", 0, false},
        {"a=b; x=y=z", "w.d.e", false, "", "", "", "", 0, false},
        {"", "w.d.e", false, "", "", "", "", 0, false},
        {" ; ", "w.d.e", false, "", "", "", "", 0, false},
        // A site sets cookies for itself and its parents, never for a bare
        // top-level name or for another site.
        {"a=b; domain=W.D.E", "w.d.e", true, "a", "b", "w.d.e", "/dir", 0, false},
        {"a=b; domain=e", "w.d.e", false, "", "", "", "", 0, false},
        {"a=b; domain=.e", "w.d.e", false, "", "", "", "", 0, false},
        {"a=b; domain=x.d.e", "w.d.e", false, "", "", "", "", 0, false},
        {"a=b; domain=d.e", "wd.e", false, "", "", "", "", 0, false},
        {"a=b; domain=example.com", "w.d.e", false, "", "", "", "", 0, false},
        {"a=b; domain=localhost", "localhost", true, "a", "b", "localhost", "/dir", 0, false},
        {"a=b; domain=0.0.1", "127.0.0.1", false, "", "", "", "", 0, false},
        {"a=b; domain=127.0.0.1", "127.0.0.1", true, "a", "b", "127.0.0.1", "/dir", 0, false},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.header);
        Cookie cookie;
        // ASSERT ends the whole test at the first row whose acceptance differs, and SCOPED_TRACE
        // names that header; field checks run only for accepted rows.
        ASSERT_EQ(Cookie::Parse(c.header, c.host, "/dir/file.zip?x=/y", cookie), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(cookie.m_strName, c.name);
        EXPECT_EQ(cookie.m_strValue, c.value);
        EXPECT_EQ(cookie.m_strDomain, c.domain);
        EXPECT_EQ(cookie.m_strPath, c.path);
        EXPECT_EQ(cookie.m_nExpires, c.expires);
        EXPECT_EQ(cookie.m_bSecure, c.secure);
    }
}

TEST(CookieTest, DomainAndPathMatching) {
    struct Match {
        std::string a, b;
        bool match;
    };
    const Match domains[] = {
        {"w.d.e", "d.e", true},    {"d.e", "d.e", true},     {"W.D.E", ".d.e", true}, {"a.w.d.e", "d.e", true},
        {"xd.e", "d.e", false},    {"d.e.f", "d.e", false},  {"e", "d.e", false},
        {"127.0.0.1", "127.0.0.1", true}, {"127.0.0.10", "127.0.0.1", false}, {"1.127.0.0.1", "127.0.0.1", false},
        {"::1", "::1", true},
    };
    for (const Match& c : domains) EXPECT_EQ(CookieDomainMatches(c.a, c.b), c.match) << c.a << " / " << c.b;
    // CookiePathMatches takes the request path first; the cookie path must match up to a slash
    // boundary, so /a/b/c matches /a and /ab does not, and the request path a/b without its
    // leading slash still matches /a/.
    const Match paths[] = {
        {"/a", "/a", true},  {"/a/", "/a", true}, {"/a/b/c", "/a", true}, {"/ab", "/a", false},
        {"/", "/a", false},  {"/x", "/", true},   {"a/b", "/a/", true},   {"/a", "/a/b", false},
    };
    for (const Match& c : paths) EXPECT_EQ(CookiePathMatches(c.a, c.b), c.match) << c.a << " / " << c.b;
}

// ParseCookieDate returns epoch seconds or -1 for text it rejects. PM adds twelve hours: 784111777
// + 43200 = 784154977. In "Nov 31 30", 31 cannot be a November day, so it is read as the two-digit
// year 2031 and 30 as the day, which gives 1953763200.
TEST(CookieTest, DatesInEveryUsualForm) {
    struct DateCase {
        const char* text;
        int64_t seconds;
    };
    // The rejected rows include a second weekday, a second month, a missing day, extra numbers, an
    // impossible leap day, hour 24, minute 60 and a number too long to be any field.
    const DateCase cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},       // RFC 1123
        {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},      // RFC 850
        {"Sun Nov  6 08:49:37 1994", kNov1994},            // asctime
        {"sun, 06 nov 1994 08:49:37 +0000", kNov1994},
        {"Sun, 06 Nov 1994 08:49:37-0800", kNov1994},      // zones are not applied
        {"1994-11-06T08:49:37Z", kNov1994},
        {"6/11/1994 08:49:37", kNov1994},
        {"06 Nov 1994 8:49:37 PM", 784154977},
        {"Nov 6 1994 12:49:37 am", 784082977},
        {"Wed, 09 Jun 2021 10:18:14 GMT", 1623233894},
        {"Fri, 31-Dec-49 23:59:59 GMT", 2524607999},       // two digits below 70: 20xx
        {"Thu, 01-Jan-70 00:00:00 GMT", 0},
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},     // past 32 bits
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"1994 Nov 06 08:49:37", kNov1994},                // a number no day can be is the year
        {"Nov 31 30", 1953763200},                         // 31 is no day of November
        {"Sept 6 1994 08:49", 778841340},
        {"", -1},
        {"tomorrow", -1},
        {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
        {"Thu, 29 Feb 2001 00:00:00 GMT", -1},
        {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
        {"Sun, 06 Nov 1994 08:60:00 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:37:01 GMT", -1},
        {"Sun Mon, 06 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov Dec 1994", -1},
        {"06 Nov 1994 08:49:37 1 2", -1},
        {"Nov 1994 08:49:37", -1},
        {"99999999999 Nov 1994", -1},
    };
    for (const DateCase& c : cases) EXPECT_EQ(ParseCookieDate(c.text), c.seconds) << c.text;
}

// Parses text into a Url, recording a non-fatal failure when Parse refuses it, and returns the Url
// in either case.
Url Parsed(const std::string& text) {
    Url url;
    EXPECT_TRUE(url.Parse(text));
    return url;
}

// Of seven Store calls, stolen is dropped for naming another site, and the second sid replaces the
// first in its place. That leaves five cookies in the order sid, deep, tls, wide, later, and
// lookups list them in that order.
TEST(CookieStoreTest, LookupAppliesEveryRule) {
    CookieStore& store = CookieStore::Instance();
    store.Clear();
    Url site = Parsed("http://www.d.e/app/login");
    store.Store(site, "sid=1; path=/");
    store.Store(site, "deep=2");  // path /app
    store.Store(site, "tls=3; secure; path=/");
    store.Store(site, "wide=4; domain=d.e; path=/");
    store.Store(site, "later=5; path=/; expires=Sun, 06 Nov 1994 08:49:37 GMT");
    store.Store(site, "stolen=6; domain=other.e; path=/");
    store.Store(site, "sid=7; path=/");  // replaces the first, in its place

    struct Lookup {
        std::string url;
        int64_t now;
        std::string cookies;
    };
    // now is passed in place of the clock. At kNov1994 - 1 later is still live; at kNov1994 itself
    // it counts as expired. Once dropped, it does not return for an earlier now. tls appears only
    // over https, deep only under /app, and cdn.d.e gets only wide, set for the parent domain.
    const Lookup cases[] = {
        {"http://www.d.e/app/file.zip", kNov1994 - 1, "sid=7; deep=2; wide=4; later=5"},
        {"https://www.d.e/app/file.zip", kNov1994 - 1, "sid=7; deep=2; tls=3; wide=4; later=5"},
        {"http://www.d.e/other", kNov1994 - 1, "sid=7; wide=4; later=5"},
        {"http://cdn.d.e/app/x", kNov1994 - 1, "wide=4"},
        {"http://other.e/", kNov1994 - 1, ""},
        {"http://www.d.e/app/", kNov1994, "sid=7; deep=2; wide=4"},  // expired now, and dropped
        {"http://www.d.e/app/", kNov1994 - 1, "sid=7; deep=2; wide=4"},
        {"not a url", kNov1994 - 1, ""},
    };
    for (const Lookup& c : cases) {
        // Seeded with text so the check shows CookiesFor overwrites out, with an empty string when
        // nothing matches, and returns false then.
        std::string out = "stale";
        EXPECT_EQ(store.CookiesFor(c.url, out, c.now), !c.cookies.empty()) << c.url;
        EXPECT_EQ(out, c.cookies) << c.url;
    }
    EXPECT_EQ(store.Cookies().size(), 4u);  // the expired one is gone
    store.Clear();
}

// The name Set-Cookie is matched in any letter case, while X-Set-Cookie, which only contains it,
// is not stored; the cookies come back in header order.
TEST(CookieStoreTest, ResponseHeadersInAnyCaseAreStored) {
    CookieStore& store = CookieStore::Instance();
    store.Clear();
    HttpResponseHead head;
    ASSERT_TRUE(head.Parse("HTTP/1.1 302 Found\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nX-Set-Cookie: c=3\r\n"
                           "Location: /next\r\n\r\n"));
    store.StoreResponse(Parsed("http://h.example/"), head);
    std::string out;
    EXPECT_TRUE(store.CookiesFor("http://h.example/x", out));
    EXPECT_EQ(out, "a=1; b=2");
    store.Clear();
}

// ---- across connections, against nginx ----

TEST(CookieHttpTest, ACookieSetByOneConnectionIsSentByAnother) {
    // Settings and the cookie store are process-wide; both are reset so the nginx run sees only
    // the cookies this test causes.
    EngineSettings::Instance().ResetForTest();
    CookieStore::Instance().Clear();
    TempDir root;
    // /login sets five cookies, but only sid and deep should ever be sent back. tls is secure-only
    // and is not sent on these requests, and x and y name domains the server's host may not set.
    // The echo locations answer with the received Cookie header in brackets.
    NginxServer server(root.Path(),
                       "location = /login {\n"
                       "  add_header Set-Cookie \"sid=abc123; path=/\";\n"
                       "  add_header Set-Cookie \"deep=1; path=/deep\";\n"
                       "  add_header Set-Cookie \"tls=1; secure; path=/\";\n"
                       "  add_header Set-Cookie \"x=1; domain=example.com; path=/\";\n"
                       "  add_header Set-Cookie \"y=1; domain=0.0.1; path=/\";\n"
                       "  return 200 \"ok\";\n}\n"
                       "location = /echo { return 200 \"[$http_cookie]\"; }\n"
                       "location = /deep/echo { return 200 \"[$http_cookie]\"; }\n");
    // Without nginx the test is skipped rather than failed.
    if (!server.Ok()) GTEST_SKIP() << "nginx did not start";

    {
        // The login connection lives in its own scope and is destroyed before the later ones run,
        // so they can only get its cookies through the store.
        SourceHarness<HttpSourceConnection> login;
        ASSERT_EQ(login.Run(server.Url("/login")), 0);
        EXPECT_EQ(login.m_strBody, "ok");
    }
    struct Echo {
        std::string path;
        std::string ownCookie;
        std::string seen;
    };
    const Echo cases[] = {
        {"/echo", "", "[sid=abc123]"},
        {"/deep/echo", "", "[sid=abc123; deep=1]"},
        {"/echo", "own=1", "[own=1]"},  // a source with its own cookie never asks the store
    };
    // Each case uses a fresh harness; an empty m_strCookie leaves the choice of cookies to the
    // store.
    for (const Echo& c : cases) {
        SourceHarness<HttpSourceConnection> later;
        UrlDataSource data;
        data.m_strUrl = server.Url(c.path);
        data.m_strCookie = c.ownCookie;
        EXPECT_EQ(later.Run(data), 0) << c.path;
        EXPECT_EQ(later.m_strBody, c.seen) << c.path;
    }
    // Cleared on exit so cookies from this server do not reach later tests in the process.
    CookieStore::Instance().Clear();
}

}  // namespace
