#pragma once
#include <optional>
#include <string_view>

#include "core/content_hash.h"
#include "url/http_message.h"

namespace quarvel {

// The whole-file digest a response states, when there is one we can check
// the file against: RFC 9530's Repr-Digest, or RFC 3230's Digest, naming
// sha-256 or sha-512 (the stronger one when both are there). Both cover
// the representation, not the bytes of this one response, so a 206 may
// carry them too; Digest is taken from a 200 only, as RFC 3230 servers
// were not careful to send it for the whole file on a partial answer. A
// content coding makes the file differ from what was digested: nothing.
// A header that does not parse is ignored as a whole.
std::optional<ExpectedChecksum> ResponseDigest(const HttpResponseHead& head);

// The two parsers on their own, over the field's value (several header
// lines joined with ", "), for tests and the fuzzer.
std::optional<ExpectedChecksum> ParseReprDigest(std::string_view value);
std::optional<ExpectedChecksum> ParseLegacyDigest(std::string_view value);

}  // namespace quarvel
