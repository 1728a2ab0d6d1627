#pragma once
// Plain HTTP GETs to the product's web server.
#include <cstddef>
#include <optional>
#include <string>

namespace pellago {

// One HTTP/1.0 GET ("http://" URLs only) whose answer may not exceed
// `maxBody` bytes of body: a longer one is given up while it arrives (at
// once when its Content-Length says so), so no more than about `maxBody`
// bytes are ever read or held, whatever the server sends. Each read waits
// at most 10 s and the whole exchange at most a minute. The body of a 200
// answer; nothing on any failure, other status or longer body. `received`,
// when given, counts every byte read from the connection, head included.
std::optional<std::string> HttpGetBounded(const std::string& url, size_t maxBody, size_t* received = nullptr);

}  // namespace pellago
