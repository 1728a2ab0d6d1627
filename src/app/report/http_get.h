#pragma once
// One plain HTTP/1.1 GET with MiniUPnPc's miniwget: its own request line and
// headers, "Connection: Close", and its own socket time-outs.
#include <optional>
#include <string>

namespace pellago {

// The body of a 200 answer; nothing on any failure or other status.
std::optional<std::string> HttpGet(const std::string& url);

}  // namespace pellago
