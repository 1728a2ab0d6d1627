/*
 * Keeps the process-wide list of cookies. Store parses one Set-Cookie value, then either
 * overwrites the entry with the same name, domain and path or appends it; StoreResponse feeds it
 * every Set-Cookie header of a response. CookiesFor prunes expired entries and joins the
 * applicable ones into a Cookie header value. Every method that reads or changes the list holds
 * m_lock while doing so.
 */
#include "url/cookie_store.h"

#include <algorithm>

#include "core/clock.h"

namespace quarvel {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

CookieStore& CookieStore::Instance() {
    // A function-local static is initialised once, even when the first calls race.
    static CookieStore* store = new CookieStore;  // never destroyed
    return *store;
}

void CookieStore::Store(const Url& requestUrl, std::string_view setCookie) {
    Cookie cookie;
    // Parsing happens before the lock is taken, so a rejected header never holds up other
    // connections.
    if (!Cookie::Parse(setCookie, requestUrl.m_strHost, requestUrl.m_strPath, cookie)) return;
    ScopedLock lock(m_lock);
    // The key is name, domain and path compared byte for byte; a replaced cookie keeps its place,
    // so the first-set order holds.
    for (Cookie& old : m_cookies) {
        if (old.m_strName == cookie.m_strName && old.m_strDomain == cookie.m_strDomain &&
            old.m_strPath == cookie.m_strPath) {
            old = std::move(cookie);
            return;
        }
    }
    m_cookies.push_back(std::move(cookie));
}

void CookieStore::StoreResponse(const Url& requestUrl, const HttpResponseHead& head) {
    for (const auto& [name, value] : head.m_mapHeaders)
        if (EqualNoCase(name, "Set-Cookie")) Store(requestUrl, value);
}

// The clock is read here; the three-argument form lets tests fix the time.
bool CookieStore::CookiesFor(std::string_view url, std::string& out) { return CookiesFor(url, out, UnixTime()); }

bool CookieStore::CookiesFor(std::string_view url, std::string& out, int64_t now) {
    out.clear();
    ScopedLock lock(m_lock);
    // Expired entries are erased even when the URL then fails to parse.
    std::erase_if(m_cookies, [now](const Cookie& cookie) { return cookie.Expired(now); });
    Url parsed;
    // No browser store to fall back on: the engine's own is the only one.
    if (!parsed.Parse(url)) return false;
    bool any = false;
    for (const Cookie& cookie : m_cookies) {
        if (!cookie.AppliesTo(parsed, now)) continue;
        if (any) out += "; ";
        any = true;
        // A nameless cookie goes back as its value alone, as it came.
        if (!cookie.m_strName.empty()) out += cookie.m_strName + "=";
        out += cookie.m_strValue;
    }
    return any;
}

std::vector<Cookie> CookieStore::Cookies() {
    ScopedLock lock(m_lock);
    return m_cookies;
}

void CookieStore::Clear() {
    ScopedLock lock(m_lock);
    m_cookies.clear();
}

}  // namespace quarvel
