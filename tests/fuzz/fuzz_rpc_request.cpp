// The remote control's HTTP request parser. Input: the bytes a client sent.
// A request that parses whole must need more at every shorter prefix (a
// client that sends it in pieces sees the same request), and what it took
// must stay within the input and the bounds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rpc/http_request.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellago::rpc;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    HttpRequest request;
    HttpParse result = ParseHttpRequest(bytes, request);
    if (result != HttpParse::kDone) return 0;
    Check(request.m_nConsumed <= size);
    Check(request.m_strBody.size() == request.m_nContentLength);
    Check(request.m_nContentLength <= kMaxBodyBytes);
    Check(!request.m_strMethod.empty() && !request.m_strTarget.empty());
    HttpRequest again;
    Check(ParseHttpRequest(bytes.substr(0, request.m_nConsumed), again) == HttpParse::kDone);
    Check(again.m_nConsumed == request.m_nConsumed && again.m_strBody == request.m_strBody);
    for (size_t cut : {size_t{0}, request.m_nConsumed / 2, request.m_nConsumed - 1})
        if (cut < request.m_nConsumed) Check(ParseHttpRequest(bytes.substr(0, cut), again) == HttpParse::kNeedMore);
    return 0;
}
