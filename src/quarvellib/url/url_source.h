#pragma once
#include <cstdint>
#include <string>

#include "core/url_data_source.h"

namespace quarvel {

enum SourceProtocol : int32_t {
    kProtocolUnknown = 0,
    kProtocolHttp = 1,
    kProtocolHttps = 2,
    kProtocolFtp = 3,
    kProtocolHttpu = 6,
};

enum RangeSupport : int32_t {
    kRangesSupported = 0,
    kRangesUnsupported = 1,
    kRangesUnknown = 2,
};

// One place a file can be fetched from: the URL as given and as currently
// used (redirects change it), and what the server told about the file.
struct UrlSource {
    UrlDataSource m_original;
    UrlDataSource m_current;
    int32_t m_nProtocol = kProtocolUnknown;
    int64_t m_nFileLength = -1;
    int32_t m_nRangeSupport = kRangesUnknown;
    int32_t m_nActiveConnections = 0;
    int32_t m_nFailures = 0;
    // Restarts from byte zero (no ranges): the most bytes any attempt held
    // when it was cut, and the restarts in a row that got no further.
    int64_t m_nRestartReach = 0;
    int32_t m_nFruitlessRestarts = 0;

    // The protocol for a URL's scheme; kProtocolUnknown when none fits.
    static int32_t ProtocolOf(const std::string& url);
};

}  // namespace quarvel
