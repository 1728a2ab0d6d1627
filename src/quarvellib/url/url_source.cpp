/*
 * Maps the scheme of a URL string to its SourceProtocol value; text that does not parse, or a
 * scheme not listed, gives kProtocolUnknown.
 */
#include "url/url_source.h"

#include "url/url.h"

namespace quarvel {

int32_t UrlSource::ProtocolOf(const std::string& text) {
    Url url;
    if (!url.Parse(text)) return kProtocolUnknown;
    switch (url.m_nScheme) {
    case kSchemeHttp: return kProtocolHttp;
    case kSchemeHttps: return kProtocolHttps;
    case kSchemeFtp: return kProtocolFtp;
    case kSchemeHttpu: return kProtocolHttpu;
    default: return kProtocolUnknown;
    }
}

}  // namespace quarvel
