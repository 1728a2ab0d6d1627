// Set-Cookie parsing and the store's lookup. Input: one byte choosing the
// host that received the header, then the header value (up to a line feed,
// as the head reader would end it).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/cookie.h"
#include "url/cookie_store.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

constexpr const char* kHosts[] = {"www.d.e", "D.E", "127.0.0.1", "localhost", "::1", "a.b.c.d.e"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string host = kHosts[data[0] % std::size(kHosts)];
    std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
    value = value.substr(0, value.find('\n'));

    quarvel::Cookie cookie;
    if (quarvel::Cookie::Parse(value, host, "/dir/file?q=/x", cookie)) {
        // A site's cookie always reaches the site itself, and nothing wider
        // than a name with a dot in it (or the host itself).
        Check(quarvel::CookieDomainMatches(host, cookie.m_strDomain));
        std::string lowerHost = host;
        for (char& c : lowerHost) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        Check(cookie.m_strDomain.find('.') != std::string::npos || cookie.m_strDomain == lowerHost);
        Check(!cookie.m_strPath.empty());
        // 0 is "no expiry"; a date at or before the epoch is kept as 1, already past.
        Check(cookie.m_nExpires >= 0);
    }

    quarvel::CookieStore& store = quarvel::CookieStore::Instance();
    store.Clear();
    quarvel::Url request;
    std::string url = (host.find(':') != std::string::npos ? "https://[" + host + "]" : "https://" + host) + "/dir/f";
    Check(request.Parse(url));
    store.Store(request, value);
    std::string header;
    bool any = store.CookiesFor(url, header, 0);
    Check(any == (store.Cookies().size() == 1 && store.Cookies()[0].AppliesTo(request, 0)));
    Check(header.find('\n') == std::string::npos);
    // Nothing set from this host reaches another site.
    std::string other;
    Check(!store.CookiesFor("https://other.example/dir/f", other, 0) && other.empty());
    return 0;
}
