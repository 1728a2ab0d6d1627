#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/network_thread.h"
#include "net/endpoint.h"

namespace quarvel {

// Host-name lookup off the engine thread: the system's lookup can block for
// seconds. The answer is posted back through the reply channel; if its
// owner died meanwhile the answer is dropped.
class Resolver {
public:
    // error is 0 with at least one address, or 10001012 RESOLVE_DNS_FAILED.
    using Callback = std::function<void(int32_t error, const std::vector<Endpoint>& addresses)>;

    static void Resolve(std::shared_ptr<ReplyChannel> reply, const std::string& host, uint16_t port, Callback callback);
    // The same lookup, blocking (for tools and tests).
    static int32_t ResolveNow(const std::string& host, uint16_t port, std::vector<Endpoint>& out);
};

}  // namespace quarvel
