#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pellago::cli {

struct Options {
    std::vector<std::string> m_urls;  // the URL, then mirrors
    std::string m_strDirectory;
    std::string m_strOutput;
    int32_t m_nConnections = 5;
    int64_t m_nLimitRate = 0;  // bytes per second, 0 unlimited
    std::vector<std::pair<std::string, std::string>> m_headers;
    std::string m_strReferer;
    std::string m_strCookie;
    std::string m_strUserAgent;
    std::string m_strUser;
    std::string m_strPassword;
    bool m_bPost = false;
    std::string m_strPostData;
    std::string m_strProxy;
    std::string m_strCaFile;
    bool m_bInsecure = false;
    int32_t m_nRetries = 0;     // 0: the engine's default
    int32_t m_nRetryWait = 0;   // seconds; 0: the engine's default
    int32_t m_nTimeout = 0;     // seconds; 0: the engine's default
    std::string m_strChecksum;  // TYPE=HEX as given; empty: none
    // The .torrent or magnet link to describe instead of downloading: the
    // one argument given with --show-files, which is a flag.
    std::string m_strShowFiles;
    // Torrents.
    std::string m_strSelectFiles;  // "1,3-5" as given; empty: every file
    int64_t m_nSeedMinutes = 0;    // after completion; 0: stop at once
    int32_t m_nListenPort = 0;     // 0: the first free of 6881-6999
    int32_t m_nBtTransport = 0;    // PeerListenerSetTransport's modes: 0 both, 1 TCP, 2 uTP
    int64_t m_nMaxUploadRate = 0;  // bytes per second, 0 unlimited
    bool m_bEnableDht = true;      // for torrents that are not private, and magnets
    int32_t m_nDhtPort = 0;        // UDP; 0: the first free from 6881
    std::vector<std::string> m_dhtEntryPoints;  // HOST:PORT; empty: the public routers
    // Play while downloading.
    int32_t m_nStreamFile = 0;     // numbered from 1 as --show-files does; 0: no streaming
    std::string m_strPlayer;       // a command; the URL is its last argument
    bool m_bStreamOnly = false;
    int32_t m_nStreamPort = 50000;
    bool m_bQuiet = false;
    bool m_bHelp = false;
    bool m_bVersion = false;
};

// Parses argv; false with a message in `error` for a usage error.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);

// "1,3-5" as zero-based file indices (numbers from 1 up to `count`); false
// for anything else.
bool ParseFileSelection(const std::string& text, int32_t count, std::vector<int32_t>& indices);

// A downloadable .torrent given as the only argument (a name ending in
// ".torrent", not a URL).
bool IsTorrentArgument(const Options& options);

// A magnet link given as the only argument, or to --show-files.
bool IsMagnetArgument(const Options& options);

// "100", "100k", "1.5M" (k = 1024) as bytes; -1 when it is not a rate.
int64_t ParseRate(const std::string& text);

struct ProxyOption {
    int32_t m_nType = 0;
    std::string m_strHost;
    int32_t m_nPort = 0;
    std::string m_strUser;
    std::string m_strPassword;
};
// http://, https:// (CONNECT), socks4://, socks4a://, socks5://, with an
// optional user:password@ (percent-decoded); false when the text is not
// such a proxy URL.
bool ParseProxy(const std::string& text, ProxyOption& proxy);

// The name a URL is saved under: its last path segment without the query,
// percent-decoded; "index.html" when empty.
std::string NameFromUrl(const std::string& url);

extern const char* const kUsage;

}  // namespace pellago::cli
