#pragma once
#include <string>
#include <string_view>

namespace quarvel {

// Standard Base64 with padding (RFC 4648), as Basic authentication uses it.
std::string Base64Encode(std::string_view bytes);

}  // namespace quarvel
