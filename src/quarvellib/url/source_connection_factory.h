#pragma once
#include <memory>

#include "core/network_thread.h"
#include "url/source_connection.h"
#include "url/url_source.h"

namespace quarvel {

// A connection of the kind the source's protocol needs; null when the
// protocol has none.
std::unique_ptr<SourceConnection> CreateSourceConnection(NetworkThread* thread, UrlSource* source,
                                                         SourceConnectionOwner* owner);

}  // namespace quarvel
