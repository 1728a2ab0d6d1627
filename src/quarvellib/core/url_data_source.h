#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace quarvel {

// One download source: the URL and everything sent with its request.
// Text is UTF-8.
struct UrlDataSource {
    std::string m_strUrl;
    std::string m_strUserName;
    std::string m_strPassword;
    int32_t m_nMethod = 0;  // 0 GET, 1 POST
    std::string m_strPostData;
    std::string m_strReferer;
    std::string m_strCookie;  // when empty the cookie store is consulted
    std::map<std::string, std::string> m_mapHeaders;  // sent after the built-in ones

    bool operator==(const UrlDataSource&) const = default;
};

}  // namespace quarvel
