#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/thread.h"
#include "url/cookie.h"
#include "url/http_message.h"

namespace quarvel {

// The engine's one cookie store, shared by every HTTP connection of every
// task. Created on first use, never destroyed; every call takes its lock.
class CookieStore {
public:
    static CookieStore& Instance();

    // Adds the cookie of one Set-Cookie value received for a request to
    // requestUrl, replacing one with the same name, domain and path.
    void Store(const Url& requestUrl, std::string_view setCookie);
    // Every Set-Cookie header of a response (header names in any case).
    void StoreResponse(const Url& requestUrl, const HttpResponseHead& head);
    // The Cookie header value for a request to url; false when no cookie
    // applies. Expired cookies are dropped first.
    bool CookiesFor(std::string_view url, std::string& out);
    bool CookiesFor(std::string_view url, std::string& out, int64_t now);

    std::vector<Cookie> Cookies();
    void Clear();

private:
    CookieStore() = default;
    CriticalSection m_lock;
    std::vector<Cookie> m_cookies;  // in the order they were first set
};

}  // namespace quarvel
