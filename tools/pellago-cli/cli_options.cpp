/*
 * Turns the pellago-cli command line into an Options record, and supplies the small parsers it
 * relies on: rates with k/M suffixes, proxy URLs, file selections, and a file name taken from a
 * URL. ParseOptions works in two passes. The first splits each "--name=value" into two arguments;
 * the second walks the list, checks each value and stores it. Cross-option checks run only after
 * the whole list is read, so the order of options does not matter. The proxy and file-selection
 * texts are only validated here and stored as given; ApplyProxy parses the proxy text again where
 * it is used. PercentDecoded is shared by ParseProxy and NameFromUrl.
 */
#include "cli_options.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "quarvel.h"

namespace pellago::cli {

const char* const kUsage =
    "Usage: pellago-cli [options] URL [MIRROR...]\n"
    "       pellago-cli [options] FILE.torrent\n"
    "       pellago-cli [options] 'magnet:?xt=urn:btih:...'\n"
    "       pellago-cli [-d DIR] --show-files FILE.torrent|MAGNET\n"
    "Downloads URL (http, https, ftp) over several connections; MIRRORs are\n"
    "other places to fetch the same file from.\n"
    "\n"
    "  -d DIR                 save into DIR, made if missing (default: the current folder)\n"
    "  -o NAME                save as NAME (default: the URL's file name)\n"
    "  -x N                   use up to N connections (default 5)\n"
    "      --limit-rate RATE  limit the download to RATE bytes/s (k and M suffixes)\n"
    "      --checksum=TYPE=HEX  complete only if the file's digest is HEX (TYPE one of\n"
    "                         sha-1, sha-256, sha-512, md5; hex digits of either case);\n"
    "                         a file that differs is kept as NAME.bad-checksum. Without\n"
    "                         it, a sha-256 or sha-512 digest the server states is checked\n"
    "  -H 'Name: value'       send an extra request header (repeatable)\n"
    "      --referer URL      send this Referer\n"
    "      --cookie TEXT      send this Cookie header\n"
    "      --user-agent TEXT  send this User-Agent\n"
    "      --user USER:PASS   log in with USER and PASS\n"
    "      --post-data DATA   send a POST request with DATA as its body\n"
    "      --proxy URL        go through a proxy: http://, https:// (CONNECT tunnel),\n"
    "                         socks4://, socks4a://, socks5://, with optional user:pass@\n"
    "      --ca-certificate FILE  trust the certificate authorities in FILE too\n"
    "      --insecure         do not check server certificates\n"
    "      --retries N        give a failing connection up after N attempts in a row (default 10)\n"
    "      --retry-wait S     wait S seconds before trying a failed connection again (default 5)\n"
    "      --timeout S        give up an attempt whose connect, or whose next byte, takes\n"
    "                         longer than S seconds (default 180)\n"
    "      --show-files       print the torrent file's name, info hash, sizes, trackers,\n"
    "                         web seeds and its files, numbered from 1, instead of\n"
    "                         downloading; for a magnet link, once its metadata is\n"
    "                         fetched (into -d)\n"
    "Torrents:\n"
    "  A magnet link's metadata is fetched from peers and written as NAME.torrent\n"
    "  into the folder (as (1)NAME.torrent... when that name is taken); the torrent\n"
    "  is then downloaded as FILE.torrent would be.\n"
    "      --select-file=LIST download only these files (numbers from --show-files,\n"
    "                         like 1,3-5)\n"
    "      --seed-time=MINUTES  keep seeding this long once complete (default 0)\n"
    "      --listen-port=PORT take incoming peers on PORT (default: the first free\n"
    "                         of 6881-6999)\n"
    "      --max-upload-limit RATE  limit uploads to RATE bytes/s\n"
    "      --bt-transport=tcp|utp|both  how peers are reached and taken (default both:\n"
    "                         uTP first, TCP when a peer does not answer over uTP;\n"
    "                         through a proxy always TCP)\n"
    "      --enable-dht[=true|false]  find peers in the DHT too (default true; never\n"
    "                         for a private torrent). The routing table is kept in\n"
    "                         ~/.cache/pellago/dht.dat for the next run\n"
    "      --dht-listen-port=PORT  the DHT's UDP port (default: the first free from 6881)\n"
    "      --dht-entry-point HOST:PORT  join the DHT through this node instead of the\n"
    "                         public routers (repeatable)\n"
    "      --stream=N         play file N (numbered as --show-files does) while it\n"
    "                         downloads: pieces are fetched in playing order and the\n"
    "                         file is served on 127.0.0.1; its URL is printed\n"
    "      --stream-port=PORT serve from PORT or the first free port after it\n"
    "                         (default 50000)\n"
    "      --player CMD       run CMD with the URL as its last argument (split at\n"
    "                         spaces, no shell), for example \"mpv\" or \"ffplay -autoexit\"\n"
    "      --stream-only      end when the player ends instead of going on with the\n"
    "                         download; a stream without --player is served until\n"
    "                         Ctrl-C\n"
    "  -q                     print nothing but errors\n"
    "      --help             show this text\n"
    "      --version          show the version\n"
    "\n"
    "Progress is kept in NAME.cfg next to the file (every second and on Ctrl-C);\n"
    "running the same command again resumes from it. A NAME.cfg that is damaged\n"
    "or belongs to another download is set aside as NAME.cfg.bad.\n"
    "A torrent's files already in the folder are checked against the torrent\n"
    "before anything is fetched (files changed since NAME.cfg was written, and\n"
    "files with no NAME.cfg at all); what checks out is kept and seeded.\n"
    "Exit status: 0 done, 1 the download failed (\"ERR: code text\" is printed),\n"
    "2 usage error, 130/143 stopped by SIGINT/SIGTERM (resumable).\n";

// strtod accepts decimals, so "1.5M" becomes 1.5 * 1048576 = 1572864 bytes, and the fraction is
// dropped, so "0.5" becomes 0. Only a single k, K, m or M may follow the number: "2G" and "5kb"
// give -1. Zero is accepted.
int64_t ParseRate(const std::string& text) {
    if (text.empty()) return -1;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Catches text with no number at all ("k"), negative rates, and the infinity and NaN values
    // that strtod can also produce.
    if (end == text.c_str() || value < 0 || !std::isfinite(value)) return -1;
    std::string suffix(end);
    if (suffix == "k" || suffix == "K")
        value *= 1024;
    else if (suffix == "m" || suffix == "M")
        value *= 1024 * 1024;
    else if (!suffix.empty())
        return -1;
    // The limit is checked after the suffix is applied: "2047M" is 2146435072 and passes, while
    // "2048M" is 2147483648 and gives -1.
    if (value > 2147483647.0) return -1;  // the engine takes a 32-bit rate
    return static_cast<int64_t>(value);
}

namespace {

// Turns each "%XX" with two hex digits into that byte. A '%' without two hex digits after it is
// kept as it is, so "100%" and "%zz" stay unchanged. The result may contain any byte, NUL
// included; callers deal with that.
std::string PercentDecoded(const std::string& text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        // i + 2 < size means both digits exist, so a "%4" at the end of the text is copied as it
        // is.
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

}  // namespace

bool ParseProxy(const std::string& text, ProxyOption& proxy) {
    size_t scheme = text.find("://");
    if (scheme == std::string::npos) return false;
    std::string name = text.substr(0, scheme);
    if (name == "http")
        proxy.m_nType = QUARVEL_PROXY_HTTP;
    else if (name == "https")
        proxy.m_nType = QUARVEL_PROXY_HTTP_CONNECT;
    else if (name == "socks4" || name == "socks4a")
        proxy.m_nType = QUARVEL_PROXY_SOCKS4;
    else if (name == "socks5" || name == "socks5h")
        proxy.m_nType = QUARVEL_PROXY_SOCKS5;
    else
        return false;
    std::string rest = text.substr(scheme + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The last '@' ends the login, so an unencoded '@' in the password still ends up in the login
    // part. The first ':' inside the login then splits the user from the password, before any
    // decoding, so an encoded "%3A" stays in the user name.
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        // A URL's userinfo is percent-encoded: "p%40ss" is the password "p@ss".
        std::string login = rest.substr(0, at);
        size_t colon = login.find(':');
        proxy.m_strUser = PercentDecoded(login.substr(0, colon));
        if (colon != std::string::npos) proxy.m_strPassword = PercentDecoded(login.substr(colon + 1));
        rest = rest.substr(at + 1);
    }
    size_t colon = rest.rfind(':');
    // There is no port when there is no ':', or when the text ends in ']' (a bracketed IPv6
    // address such as "[::1]", whose own colons must not be read as a port). The default is 8080
    // for the two HTTP types and 1080 for SOCKS.
    if (colon == std::string::npos || rest.empty() || rest.back() == ']') {
        proxy.m_strHost = rest;
        proxy.m_nPort = proxy.m_nType == QUARVEL_PROXY_HTTP || proxy.m_nType == QUARVEL_PROXY_HTTP_CONNECT ? 8080 : 1080;
    } else {
        proxy.m_strHost = rest.substr(0, colon);
        char* end = nullptr;
        long port = std::strtol(rest.c_str() + colon + 1, &end, 10);
        // "host:" gives port 0 and "host:80x" leaves text after the number, so both are rejected.
        if (*end != '\0' || port <= 0 || port > 65535) return false;
        proxy.m_nPort = static_cast<int32_t>(port);
    }
    // Removes the brackets only after the port is split off, so "[::1]:1080" gives the host "::1".
    if (proxy.m_strHost.size() > 2 && proxy.m_strHost.front() == '[' && proxy.m_strHost.back() == ']')
        proxy.m_strHost = proxy.m_strHost.substr(1, proxy.m_strHost.size() - 2);
    return !proxy.m_strHost.empty();
}

std::string NameFromUrl(const std::string& url) {
    std::string path = url;
    size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        size_t slash = path.find('/', scheme + 3);
        // With no '/' after the host, the path is empty and the result is the default name.
        path = slash == std::string::npos ? "" : path.substr(slash);
    }
    // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the name.
    path = path.substr(0, path.find_first_of("?#"));
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    // The '/' check runs on the decoded text, so "a%2Fb" is saved as "a_b", not as a subfolder.
    std::string decoded = PercentDecoded(name);
    // Never a path: a decoded "/" or a dot name would leave the folder; and
    // never a control character, which would garble a terminal or a listing.
    for (char& c : decoded)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    // "%2E%2E" decodes to "..", which is caught here and replaced with the default name.
    if (decoded.empty() || decoded == "." || decoded == "..") return "index.html";
    return decoded;
}

// Each comma-separated item is N or N-M, numbered from 1, and becomes zero-based indices in the
// order given. Overlaps are kept, so "1,1-2" gives 0, 0, 1. With count 6, "1,3-5" gives {0, 2, 3,
// 4}, while "5-3", "0", "7", "3-", "1,,2" and a trailing comma all fail. On failure, indices may
// still hold the items parsed before the bad one.
bool ParseFileSelection(const std::string& text, int32_t count, std::vector<int32_t>& indices) {
    indices.clear();
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t dash = item.find('-');
        char* end = nullptr;
        long first = std::strtol(item.c_str(), &end, 10);
        long last = first;
        if (item.empty() || end == item.c_str()) return false;
        if (dash != std::string::npos) {
            // The first number must run right up to the dash: "1x-3" and "-2" (whose dash is at
            // the start) both fail here.
            if (end != item.c_str() + dash) return false;
            const char* rest = item.c_str() + dash + 1;
            last = std::strtol(rest, &end, 10);
            if (end == rest) return false;
        }
        // The *end check also rejects junk after a single number, such as "2x", and a range that
        // ends past count.
        if (*end != '\0' || first < 1 || last < first || last > count) return false;
        // A wide range pushes one entry per file: ParseOptions' bound of 1000000 lets "1-1000000"
        // build a million entries.
        for (long i = first; i <= last; ++i) indices.push_back(static_cast<int32_t>(i - 1));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return !indices.empty();
}

// The match is case-sensitive and needs something before the suffix: "x.TORRENT" and a bare
// ".torrent" are both false, and so is any argument with mirrors after it.
bool IsTorrentArgument(const Options& options) {
    if (options.m_urls.size() != 1) return false;
    const std::string& arg = options.m_urls.front();
    const std::string suffix = ".torrent";
    return arg.find("://") == std::string::npos && arg.size() > suffix.size() &&
           arg.compare(arg.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The prefix is compared without regard to case, so "MAGNET:?xt=..." counts. m_strShowFiles is
// checked first because ParseOptions moves the lone argument there for --show-files and empties
// m_urls.
bool IsMagnetArgument(const Options& options) {
    auto magnet = [](const std::string& text) {
        static const std::string prefix = "magnet:?";
        if (text.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
        return true;
    };
    if (!options.m_strShowFiles.empty()) return magnet(options.m_strShowFiles);
    return options.m_urls.size() == 1 && magnet(options.m_urls.front());
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    // "--name=value" is "--name value".
    std::vector<std::string> args;
    // Only arguments that start with "--" are split, and only at the first '=': "--user-agent=a=b"
    // gives "a=b", "--dir=" gives an empty folder, and "-d=x" stays one unknown option.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        size_t equals = arg.find('=');
        // A flag that may take a value: "--enable-dht=maybe" must not leave
        // "maybe" behind as a URL.
        if (arg.rfind("--enable-dht=", 0) == 0 && arg != "--enable-dht=true" && arg != "--enable-dht=false") {
            error = "--enable-dht takes true or false";
            return false;
        }
        if (arg.rfind("--", 0) == 0 && arg.size() > 2 && equals != std::string::npos) {
            args.push_back(arg.substr(0, equals));
            args.push_back(arg.substr(equals + 1));
        } else {
            args.push_back(std::move(arg));
        }
        // After "--", the remaining arguments are copied without splitting, so "--" followed by
        // "--x=y" stays a single URL.
        if (args.back() == "--") {
            for (++i; i < argc; ++i) args.push_back(argv[i]);
            break;
        }
    }
    int count = static_cast<int>(args.size());
    // Takes the next argument whatever it looks like, so "-d -q" makes "-q" the folder. The error
    // text uses the name after splitting.
    auto needValue = [&](int& i, std::string& out) {
        if (i + 1 >= count) {
            error = "option " + args[i] + " needs a value";
            return false;
        }
        out = args[++i];
        return true;
    };
    // Once "--" is seen, everything after it is a URL, even text that starts with '-'. Scalar
    // options given twice keep the last value; -H and --dht-entry-point add up.
    bool onlyUrls = false;
    bool showFiles = false;
    for (int i = 0; i < count; ++i) {
        std::string arg = args[i];
        std::string value;
        // An empty argument counts as a URL here; the lone-argument checks below reject it for
        // --show-files.
        if (onlyUrls || arg.empty() || arg[0] != '-') {
            options.m_urls.push_back(arg);
        } else if (arg == "--") {
            onlyUrls = true;
        } else if (arg == "--help" || arg == "-h") {
            options.m_bHelp = true;
        } else if (arg == "--version" || arg == "-V") {
            options.m_bVersion = true;
        } else if (arg == "-q" || arg == "--quiet") {
            options.m_bQuiet = true;
        } else if (arg == "--insecure" || arg == "-k") {
            options.m_bInsecure = true;
        } else if (arg == "-d" || arg == "--dir") {
            if (!needValue(i, options.m_strDirectory)) return false;
        } else if (arg == "-o" || arg == "--output") {
            if (!needValue(i, options.m_strOutput)) return false;
            if (options.m_strOutput.find('/') != std::string::npos) {
                error = "-o takes a file name; use -d for the folder";
                return false;
            }
        } else if (arg == "-x" || arg == "--connections") {
            if (!needValue(i, value)) return false;
            char* end = nullptr;
            long n = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || n < 1 || n > 64) {
                error = "-x takes a number of connections from 1 to 64";
                return false;
            }
            options.m_nConnections = static_cast<int32_t>(n);
        } else if (arg == "--retries" || arg == "--retry-wait" || arg == "--timeout") {
            // The three options share one range, 1 to 100000. The conditional below picks the
            // field to store into.
            if (!needValue(i, value)) return false;
            char* end = nullptr;
            long n = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || n < 1 || n > 100000) {
                error = arg + " takes a positive number";
                return false;
            }
            (arg == "--retries" ? options.m_nRetries : arg == "--timeout" ? options.m_nTimeout : options.m_nRetryWait) =
                static_cast<int32_t>(n);
        } else if (arg == "--limit-rate" || arg == "--max-upload-limit") {
            if (!needValue(i, value)) return false;
            // A reference to the chosen field, so a bad rate stores -1 there before the error is
            // returned. "0" passes and means unlimited, as the header states.
            int64_t& rate = arg == "--limit-rate" ? options.m_nLimitRate : options.m_nMaxUploadRate;
            rate = ParseRate(value);
            if (rate < 0) {
                error = arg + " takes bytes per second, like 500k or 2M";
                return false;
            }
        } else if (arg == "--checksum") {
            // Checked by the engine when the task is made: it knows the types.
            if (!needValue(i, options.m_strChecksum)) return false;
            // Only an empty value is caught here, as from "--checksum=". The TYPE=HEX form is left
            // to the engine.
            if (options.m_strChecksum.empty()) {
                error = "--checksum takes TYPE=HEX, like sha-256=9f86d0...";
                return false;
            }
        } else if (arg == "--select-file") {
            if (!needValue(i, options.m_strSelectFiles)) return false;
            std::vector<int32_t> indices;
            // The torrent's file count is not known yet, so only the syntax is checked, against a
            // bound of 1000000. The indices are thrown away and the text is kept for later.
            if (!ParseFileSelection(options.m_strSelectFiles, 1000000, indices)) {
                error = "--select-file takes file numbers like 1,3-5";
                return false;
            }
        } else if (arg == "--seed-time" || arg == "--listen-port") {
            if (!needValue(i, value)) return false;
            char* end = nullptr;
            long n = std::strtol(value.c_str(), &end, 10);
            bool port = arg == "--listen-port";
            // The empty check matters because strtol of "" gives 0 with end at '\0', which would
            // otherwise pass as a seed time of 0. Seed time allows 0; the listen port needs 1 to
            // 65535.
            if (value.empty() || *end != '\0' || n < (port ? 1 : 0) || n > (port ? 65535 : 1000000)) {
                error = port ? "--listen-port takes a port from 1 to 65535" : "--seed-time takes minutes";
                return false;
            }
            if (port)
                options.m_nListenPort = static_cast<int32_t>(n);
            else
                options.m_nSeedMinutes = n;
        } else if (arg == "--bt-transport") {
            if (!needValue(i, value)) return false;
            // Stored as the numeric modes noted on the field: 0 for both, 1 for TCP, 2 for uTP.
            if (value == "both")
                options.m_nBtTransport = 0;
            else if (value == "tcp")
                options.m_nBtTransport = 1;
            else if (value == "utp")
                options.m_nBtTransport = 2;
            else {
                error = "--bt-transport takes tcp, utp or both";
                return false;
            }
        } else if (arg == "--enable-dht") {
            // A bare flag, or one followed by true or false.
            if (i + 1 < count && (args[i + 1] == "true" || args[i + 1] == "false"))
                options.m_bEnableDht = args[++i] == "true";
            else
                options.m_bEnableDht = true;
        } else if (arg == "--dht-listen-port") {
            if (!needValue(i, value)) return false;
            char* end = nullptr;
            long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < 1 || n > 65535) {
                error = "--dht-listen-port takes a port from 1 to 65535";
                return false;
            }
            options.m_nDhtPort = static_cast<int32_t>(n);
        } else if (arg == "--dht-entry-point") {
            if (!needValue(i, value)) return false;
            // Splits at the last ':' and stores the whole text unchanged, so "[::1]:6881" is
            // accepted with its brackets. A missing or leading colon fails: end stays null when
            // there is no colon, and ":6881" has the colon at 0. A space, comma or semicolon
            // anywhere is also rejected.
            size_t colon = value.rfind(':');
            char* end = nullptr;
            long n = colon == std::string::npos ? 0 : std::strtol(value.c_str() + colon + 1, &end, 10);
            if (colon == std::string::npos || colon == 0 || end == nullptr || *end != '\0' || n < 1 || n > 65535 ||
                value.find_first_of(" ,;") != std::string::npos) {
                error = "--dht-entry-point takes HOST:PORT";
                return false;
            }
            options.m_dhtEntryPoints.push_back(value);
        } else if (arg == "-H" || arg == "--header") {
            if (!needValue(i, value)) return false;
            // The name is everything before the first colon and is not trimmed, so "X-A : v" gives
            // the name "X-A ". Only spaces and tabs before the value are removed, and "X-A:" gives
            // an empty value.
            size_t colon = value.find(':');
            if (colon == std::string::npos || colon == 0) {
                error = "-H takes 'Name: value'";
                return false;
            }
            size_t start = value.find_first_not_of(" \t", colon + 1);
            options.m_headers.emplace_back(value.substr(0, colon),
                                           start == std::string::npos ? "" : value.substr(start));
        } else if (arg == "--referer") {
            if (!needValue(i, options.m_strReferer)) return false;
        } else if (arg == "--cookie") {
            if (!needValue(i, options.m_strCookie)) return false;
        } else if (arg == "--user-agent" || arg == "-U") {
            if (!needValue(i, options.m_strUserAgent)) return false;
        } else if (arg == "--user" || arg == "-u") {
            if (!needValue(i, value)) return false;
            // Splits at the first colon, so "u:p:q" gives the password "p:q". Without a colon, the
            // password keeps whatever value it had.
            size_t colon = value.find(':');
            options.m_strUser = value.substr(0, colon);
            if (colon != std::string::npos) options.m_strPassword = value.substr(colon + 1);
        } else if (arg == "--post-data") {
            if (!needValue(i, options.m_strPostData)) return false;
            // An empty DATA still sets m_bPost, which gives a POST with an empty body.
            options.m_bPost = true;
        } else if (arg == "--proxy") {
            if (!needValue(i, options.m_strProxy)) return false;
            ProxyOption proxy;
            // A scratch ProxyOption is used only to validate the text; m_strProxy keeps the text
            // as given.
            if (!ParseProxy(options.m_strProxy, proxy)) {
                error = "--proxy takes http://, https://, socks4://, socks4a:// or socks5:// with host:port";
                return false;
            }
        } else if (arg == "--stream" || arg == "--stream-port") {
            if (!needValue(i, value)) return false;
            char* end = nullptr;
            long n = std::strtol(value.c_str(), &end, 10);
            // --stream takes a file number up to 1000000, --stream-port a port from 1 to 65535.
            if (value.empty() || *end != '\0' || n < 1 || n > (arg == "--stream" ? 1000000 : 65535)) {
                error = arg == "--stream" ? "--stream takes a file number from --show-files" : "--stream-port takes a port";
                return false;
            }
            (arg == "--stream" ? options.m_nStreamFile : options.m_nStreamPort) = static_cast<int32_t>(n);
        } else if (arg == "--player") {
            if (!needValue(i, options.m_strPlayer)) return false;
            // Rejects an empty command or one of only spaces.
            if (options.m_strPlayer.find_first_not_of(' ') == std::string::npos) {
                error = "--player takes a command";
                return false;
            }
        } else if (arg == "--stream-only") {
            options.m_bStreamOnly = true;
        } else if (arg == "--show-files") {
            // A flag, so that "--show-files -d DIR x.torrent" reads as
            // people type it; "--show-files=x.torrent" splits into the flag
            // and the argument above.
            showFiles = true;
        } else if (arg == "--ca-certificate") {
            if (!needValue(i, options.m_strCaFile)) return false;
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    // Checked after the loop, so "--player mpv --stream 2" is accepted just as the reverse order
    // is.
    if ((!options.m_strPlayer.empty() || options.m_bStreamOnly) && options.m_nStreamFile == 0) {
        error = "--player and --stream-only go with --stream";
        return false;
    }
    // --help and --version skip this check, so "--show-files --help" succeeds. A URL with mirrors,
    // or no argument at all, is rejected.
    if (showFiles && !options.m_bHelp && !options.m_bVersion) {
        if (options.m_urls.size() != 1 || options.m_urls.front().empty()) {
            error = "--show-files takes one .torrent file or magnet link";
            return false;
        }
        // Moving the argument out of m_urls keeps IsTorrentArgument false and sends
        // IsMagnetArgument to m_strShowFiles.
        options.m_strShowFiles = options.m_urls.front();
        options.m_urls.clear();
    }
    // Help and version need no URL; every other run needs a URL or a --show-files target.
    if (!options.m_bHelp && !options.m_bVersion && options.m_strShowFiles.empty() && options.m_urls.empty()) {
        error = "no URL given";
        return false;
    }
    return true;
}

}  // namespace pellago::cli
