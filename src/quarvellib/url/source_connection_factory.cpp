/*
 * Picks the connection class a URL source needs by its protocol field: HTTP and HTTPS share one
 * class, FTP has its own, and any other protocol yields null, which callers must check before use.
 */
#include "url/source_connection_factory.h"

#include "url/ftp_source_connection.h"
#include "url/http_source_connection.h"

namespace quarvel {

std::unique_ptr<SourceConnection> CreateSourceConnection(NetworkThread* thread, UrlSource* source,
                                                         SourceConnectionOwner* owner) {
    switch (source->m_nProtocol) {
    case kProtocolHttp:
    case kProtocolHttps:
        return std::make_unique<HttpSourceConnection>(thread, source, owner);
    case kProtocolFtp:
        return std::make_unique<FtpSourceConnection>(thread, source, owner);
    default:
        return nullptr;
    }
}

}  // namespace quarvel
