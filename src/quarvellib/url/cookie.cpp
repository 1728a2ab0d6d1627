#include "url/cookie.h"

#include "text/text.h"

#include <arpa/inet.h>

#include <vector>

namespace quarvel {

namespace {

std::string_view Trim(std::string_view text) { return TrimWhitespace(text); }

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerChar(c);
    return out;
}

// Every piece, empty ones included: "a=" is a name with an empty value.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (size_t start = 0;;) {
        size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return pieces;
        start = at + 1;
    }
}

bool IsNumericHost(std::string_view host) {
    std::string text(host);
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// Where a cookie may be set from host: the host itself or a parent with a
// dot in it, so a site can reach neither another site nor a whole
// top-level name. An address is only ever its own domain.
bool MaySetDomain(std::string_view host, std::string_view domain) {
    if (IsNumericHost(host) || IsNumericHost(domain)) return host == domain;
    std::string h = Lower(host);
    if (h == domain) return true;
    if (domain.find('.') == std::string_view::npos) return false;
    return h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.';
}

// RFC 6265 default-path: the request path up to its last "/".
std::string DefaultPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return "/";
    size_t last = path.rfind('/');
    return last == 0 ? std::string("/") : std::string(path.substr(0, last));
}

// ---- dates ----

constexpr std::string_view kDayNames[] = {"sunday",   "monday", "tuesday", "wednesday",
                                          "thursday", "friday", "saturday"};
constexpr std::string_view kMonthNames[] = {"january", "february", "march",     "april",   "may",      "june",
                                            "july",    "august",   "september", "october", "november", "december"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Index of the name that word (3 letters or more) begins, or -1.
template <size_t N>
int MatchName(const std::string& word, const std::string_view (&names)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (names[i].starts_with(word)) return static_cast<int>(i);
    return -1;
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t DaysInMonth(int64_t month, int64_t year) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date, proleptic Gregorian.
int64_t DaysFromEpoch(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yearOfEra = year - era * 400;
    int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

struct Number {
    int64_t value;
    size_t digits;
};

// A year as written: two digits below 70 are 2000 onward, anything else
// below 1900 counts from 1900.
int64_t FullYear(const Number& year) {
    if (year.digits <= 2 && year.value < 70) return 2000 + year.value;
    if (year.value < 1900) return 1900 + year.value;
    return year.value;
}

class DateScanner {
public:
    explicit DateScanner(std::string_view text) : m_text(text) {}

    int64_t Parse() {
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (IsDigit(c)) {
                if (!OnNumberGroup()) return -1;
            } else if (IsAlpha(c)) {
                if (!OnWord()) return -1;
            } else {
                ++m_pos;
            }
        }
        return Result();
    }

private:
    bool ReadNumber(Number& number) {
        number = {0, 0};
        while (m_pos < m_text.size() && IsDigit(m_text[m_pos])) {
            // Nine digits cannot overflow and are more than any date needs.
            if (++number.digits > 9) return false;
            number.value = number.value * 10 + (m_text[m_pos++] - '0');
        }
        return true;
    }

    // Digits joined by "-", "/" (a date) or ":" (a time).
    bool OnNumberGroup() {
        size_t start = m_pos;
        Number numbers[3];
        size_t count = 0;
        char kind = 0;
        for (;;) {
            if (!ReadNumber(numbers[count++])) return false;
            if (m_pos + 1 >= m_text.size() || !IsDigit(m_text[m_pos + 1])) break;
            char separator = m_text[m_pos];
            bool time = separator == ':';
            if (!time && separator != '-' && separator != '/') break;
            // "08:49:37-0800": the zone after a time is a token of its own.
            if (kind != 0 && (kind == ':') != time) break;
            if (count == 3) return false;
            kind = time ? ':' : '-';
            ++m_pos;
        }
        if (count == 1) {
            // A signed four-digit number after the time is a zone offset, which
            // the result (always UTC) ignores.
            // ("-1994" in "06-Nov-1994" follows a word: not a zone.)
            bool sign = start > 0 && (m_text[start - 1] == '+' || m_text[start - 1] == '-') &&
                        (start < 2 || !IsAlpha(m_text[start - 2]));
            if (sign && m_bTime && numbers[0].digits == 4) return true;
            if (m_nLone == 3) return false;
            m_lone[m_nLone++] = numbers[0];
            return true;
        }
        if (kind == ':') {
            if (m_bTime) return false;
            m_bTime = true;
            m_nHour = numbers[0].value;
            m_nMinute = numbers[1].value;
            m_nSecond = count == 3 ? numbers[2].value : 0;
            return m_nHour < 24 && m_nMinute < 60 && m_nSecond <= 61;
        }
        if (m_bDateGroup) return false;
        m_bDateGroup = true;
        // Day-month-year, unless the first number can only be a year.
        bool yearFirst = count == 3 && (numbers[0].digits > 2 || numbers[0].value > 31);
        Number day = yearFirst ? numbers[2] : numbers[0];
        if (!SetField(m_nMonth, numbers[1].value)) return false;
        m_nDay = day.value;
        if (count == 3) {
            m_bYear = true;
            m_year = yearFirst ? numbers[0] : numbers[2];
        }
        return true;
    }

    bool OnWord() {
        std::string word;
        while (m_pos < m_text.size() && IsAlpha(m_text[m_pos])) word += LowerChar(m_text[m_pos++]);
        if (word.size() == 2 && word[1] == 'm') {
            if (word[0] == 'a') m_nHalf = 1;
            if (word[0] == 'p') m_nHalf = 2;
            return true;
        }
        if (word.size() < 3) return true;
        int day = MatchName(word, kDayNames);
        if (day >= 0) {
            if (m_nDayName >= 0 && m_nDayName != day) return false;
            m_nDayName = day;
            return true;
        }
        int month = MatchName(word, kMonthNames);
        if (month >= 0) return SetField(m_nMonth, month + 1);
        return true;  // a zone name or a word of no meaning
    }

    static bool SetField(int64_t& field, int64_t value) {
        if (field >= 0 && field != value) return false;
        field = value;
        return true;
    }

    static bool CanBeDay(const Number& n, int64_t month) {
        return n.digits <= 2 && n.value >= 1 && n.value <= (month == 2 ? 29 : DaysInMonth(month, 1));
    }

    // Gives the lone numbers to the fields the groups and names left open.
    bool FillFromLoneNumbers() {
        size_t next = 0;
        if (m_nMonth < 0) {
            // No month name: the numbers are day, month and year, or year first.
            if (m_nLone - next >= 3 && m_nDay < 0 && !m_bYear &&
                (m_lone[next].digits > 2 || m_lone[next].value > 31)) {
                m_year = m_lone[next++];
                m_bYear = true;
                m_nMonth = m_lone[next++].value;
                m_nDay = m_lone[next++].value;
            } else {
                if (m_nDay < 0) {
                    if (next == m_nLone) return false;
                    m_nDay = m_lone[next++].value;
                }
                if (next == m_nLone) return false;
                m_nMonth = m_lone[next++].value;
            }
        }
        if (m_nMonth < 1 || m_nMonth > 12) return false;
        if (m_nDay < 0 && !m_bYear && m_nLone - next >= 2) {
            // Either way round: the one that cannot be a day of the month is the year.
            Number a = m_lone[next++], b = m_lone[next++];
            bool aIsDay = CanBeDay(a, m_nMonth) || !CanBeDay(b, m_nMonth);
            m_nDay = (aIsDay ? a : b).value;
            m_year = aIsDay ? b : a;
            m_bYear = true;
        }
        if (m_nDay < 0) {
            if (next == m_nLone) return false;
            m_nDay = m_lone[next++].value;
        }
        if (!m_bYear) {
            if (next == m_nLone) return false;
            m_year = m_lone[next++];
            m_bYear = true;
        }
        return next == m_nLone;
    }

    int64_t Result() {
        if (!FillFromLoneNumbers()) return -1;
        int64_t year = FullYear(m_year);
        if (m_nMonth < 1 || m_nMonth > 12 || m_nDay < 1 || m_nDay > DaysInMonth(m_nMonth, year)) return -1;
        int64_t hour = m_nHour;
        if (m_nHalf == 2 && hour < 12) hour += 12;
        if (m_nHalf == 1 && hour == 12) hour = 0;
        int64_t days = DaysFromEpoch(year, m_nMonth, m_nDay);
        return m_nSecond + 60 * (m_nMinute + 60 * (hour + 24 * days));
    }

    std::string_view m_text;
    size_t m_pos = 0;
    Number m_lone[3];
    size_t m_nLone = 0;
    bool m_bTime = false;
    bool m_bDateGroup = false;
    int64_t m_nHour = 0, m_nMinute = 0, m_nSecond = 0;
    int m_nHalf = 0;  // 1 am, 2 pm
    int64_t m_nDay = -1;
    int64_t m_nMonth = -1;
    bool m_bYear = false;
    Number m_year{0, 0};
    int m_nDayName = -1;
};

}  // namespace

int64_t ParseCookieDate(std::string_view text) { return DateScanner(text).Parse(); }

std::string_view PathWithoutQuery(std::string_view path) { return path.substr(0, path.find('?')); }

bool CookieDomainMatches(std::string_view host, std::string_view domain) {
    if (IsNumericHost(host) || IsNumericHost(domain)) return host == domain;
    std::string h = Lower(host);
    h.erase(0, h.find_first_not_of('.'));
    std::string d = Lower(domain);
    if (!d.starts_with('.')) d.insert(0, 1, '.');
    return h == d || "." + h == d || h.ends_with(d);
}

bool CookiePathMatches(std::string_view requestPath, std::string_view cookiePath) {
    auto normalise = [](std::string_view path) {
        std::string out(path);
        if (!out.starts_with('/')) out.insert(0, 1, '/');
        if (!out.ends_with('/')) out += '/';
        return out;
    };
    std::string request = normalise(requestPath), cookie = normalise(cookiePath);
    return request.starts_with(cookie);
}

bool Cookie::Parse(std::string_view value, std::string_view requestHost, std::string_view requestPath,
                   Cookie& cookie) {
    cookie = Cookie();
    std::vector<std::string_view> items;
    for (std::string_view item : Split(value, ';'))
        if (!Trim(item).empty()) items.push_back(item);
    if (items.empty()) return false;

    std::vector<std::string_view> pair = Split(items[0], '=');
    if (pair.size() > 2) return false;
    if (pair.size() == 2) {
        cookie.m_strName = Trim(pair[0]);
        cookie.m_strValue = Trim(pair[1]);
    } else {
        cookie.m_strValue = Trim(pair[0]);
    }

    // Attribute names are compared as written: "Expires" is not "expires".
    std::string_view expires, domain, path;
    bool hasExpires = false;
    for (size_t i = 1; i < items.size(); ++i) {
        std::vector<std::string_view> parts = Split(items[i], '=');
        if (parts.size() > 2) return false;
        if (parts.size() == 1) {
            if (Lower(Trim(parts[0])) == "secure") cookie.m_bSecure = true;
            continue;
        }
        std::string_view name = Trim(parts[0]), attribute = Trim(parts[1]);
        if (name == "expires") {
            expires = attribute;
            hasExpires = true;
        } else if (name == "domain") {
            domain = attribute;
        } else if (name == "path") {
            path = attribute;
        }
    }

    if (hasExpires) {
        int64_t when = ParseCookieDate(expires);
        // A date that does not parse is ignored (RFC 6265): a session cookie.
        // The epoch and earlier are how servers delete a cookie, so they
        // must not read as 0, which means "no expiry".
        if (when != -1) cookie.m_nExpires = when > 0 ? when : 1;
    }

    std::string ownDomain = Lower(domain);
    ownDomain.erase(0, ownDomain.find_first_not_of('.'));
    if (ownDomain.empty()) {
        cookie.m_strDomain = Lower(requestHost);
    } else {
        if (!MaySetDomain(requestHost, ownDomain)) return false;
        cookie.m_strDomain = ownDomain;
    }
    cookie.m_strPath = path.empty() ? DefaultPath(PathWithoutQuery(requestPath)) : std::string(path);
    return true;
}

bool Cookie::AppliesTo(const Url& url, int64_t now) const {
    return !Expired(now) && CookieDomainMatches(url.m_strHost, m_strDomain) &&
           CookiePathMatches(PathWithoutQuery(url.m_strPath), m_strPath) &&
           (!m_bSecure || url.m_nScheme == kSchemeHttps);
}

}  // namespace quarvel
