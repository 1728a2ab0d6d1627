#include "report/http_get.h"

#include <miniupnpc/miniwget.h>

#include <cstdlib>
#include <memory>

namespace pellago {

std::optional<std::string> HttpGet(const std::string& url) {
    int size = 0;
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> body(static_cast<char*>(miniwget(url.c_str(), &size, 0, &status)),
                                                     &std::free);
    if (!body || size < 0 || status != 200) return std::nullopt;
    return std::string(body.get(), static_cast<size_t>(size));
}

}  // namespace pellago
