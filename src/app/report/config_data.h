#pragma once
// The remote configuration: sections of keys and values, read from the
// XML archive the report server publishes.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pellago {

struct ConfigData {
    std::map<std::string, std::map<std::string, std::string>> m_mapKeyValue;

    // The value, or "" when the section or the key is missing.
    std::string Value(const std::string& section, const std::string& key) const;
};

// The document is a Boost XML archive whose one object is the pointer
// "pConfigData" (class version 0). Nothing on failure.
std::optional<ConfigData> ParseConfigDocument(std::string_view text);
// The document as the server's side writes it.
std::string WriteConfigDocument(const ConfigData& data);

// The body as text: cut into reads of 1024 bytes, each read taken up to its
// first zero byte.
std::string BodyAsText(std::string_view body);

}  // namespace pellago
