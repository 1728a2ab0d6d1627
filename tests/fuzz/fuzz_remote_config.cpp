// The remote configuration document (a Boost XML archive) as the server
// sends it. A document that reads must read back the same once written.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "report/config_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::optional<pellago::ConfigData> config = pellago::ParseConfigDocument(pellago::BodyAsText(body));
    if (!config) return 0;
    std::optional<pellago::ConfigData> again = pellago::ParseConfigDocument(pellago::WriteConfigDocument(*config));
    if (!again || again->m_mapKeyValue != config->m_mapKeyValue) std::abort();
    return 0;
}
