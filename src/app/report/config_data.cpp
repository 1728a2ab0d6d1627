#include "report/config_data.h"

#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>
#include <memory>
#include <sstream>

namespace boost::serialization {

template <class Archive>
void serialize(Archive& ar, pellago::ConfigData& data, unsigned /*version*/) {
    ar& make_nvp("m_mapKeyValue", data.m_mapKeyValue);
}

}  // namespace boost::serialization

namespace pellago {

std::string ConfigData::Value(const std::string& section, const std::string& key) const {
    auto found = m_mapKeyValue.find(section);
    if (found == m_mapKeyValue.end()) return {};
    auto value = found->second.find(key);
    return value == found->second.end() ? std::string() : value->second;
}

std::optional<ConfigData> ParseConfigDocument(std::string_view text) {
    ConfigData* loaded = nullptr;
    try {
        std::istringstream in{std::string(text)};
        boost::archive::xml_iarchive archive(in);
        archive >> boost::serialization::make_nvp("pConfigData", loaded);
    } catch (...) {
        // The archive frees what it made of a document it could not read;
        // everything it throws (archive, parser, allocation) is a bad document.
        delete loaded;
        return std::nullopt;
    }
    std::unique_ptr<ConfigData> owned(loaded);
    if (!owned) return std::nullopt;
    return std::move(*owned);
}

std::string WriteConfigDocument(const ConfigData& data) {
    std::ostringstream out;
    {
        boost::archive::xml_oarchive archive(out);
        const ConfigData* pointer = &data;
        archive << boost::serialization::make_nvp("pConfigData", pointer);
    }
    return out.str();
}

std::string BodyAsText(std::string_view body) {
    constexpr size_t kReadSize = 1024;
    std::string text;
    for (size_t at = 0; at < body.size(); at += kReadSize) {
        std::string_view piece = body.substr(at, kReadSize);
        text += piece.substr(0, piece.find('\0'));
    }
    return text;
}

}  // namespace pellago
