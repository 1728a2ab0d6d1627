#include "report/config_data.h"

#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>
#include <algorithm>
#include <charconv>
#include <iterator>
#include <sstream>
#include <utility>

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

namespace {

using Section = std::map<std::string, std::string>;

// A reader of exactly the archive Boost's XML output archive writes for a
// ConfigData pointer. Boost's own loader is not made for hostile input (a
// forged class id or object reference makes it read through a null
// pointer), and this document comes from the network: nothing of it
// reaches Boost, and every step here is bounded by the text's length.
class ArchiveReader {
public:
    explicit ArchiveReader(std::string_view text) : m_text(text) {}

    std::optional<ConfigData> Read() {
        SkipBlank();
        if (Skip("<?xml")) {
            if (!SkipPast("?>")) return std::nullopt;
            SkipBlank();
        }
        if (Skip("<!DOCTYPE boost_serialization>")) SkipBlank();
        Attributes root;
        if (!StartTag("boost_serialization", root) || Attribute(root, "signature") != "serialization::archive")
            return std::nullopt;
        // A later archive format is refused, as Boost's own reader does.
        std::optional<unsigned> format = Number(Attribute(root, "version"));
        if (!format || *format > static_cast<unsigned>(boost::archive::BOOST_ARCHIVE_VERSION())) return std::nullopt;

        Attributes pointer;
        if (!StartTag("pConfigData", pointer) || !IsObjectOfVersion0(pointer)) return std::nullopt;
        ConfigData data;
        Attributes map;
        if (!StartTag("m_mapKeyValue", map) || !ReadSections(data.m_mapKeyValue) || !EndTag("m_mapKeyValue") ||
            !EndTag("pConfigData") || !EndTag("boost_serialization"))
            return std::nullopt;
        SkipBlank();
        if (!m_text.empty()) return std::nullopt;
        return data;
    }

private:
    using Attributes = std::map<std::string_view, std::string_view>;

    static constexpr std::string_view kBlank = " \t\r\n";
    // The only attributes Boost writes on these elements.
    static constexpr std::string_view kKnownAttributes[] = {"class_id", "class_name", "tracking_level", "version",
                                                             "object_id", "signature"};

    void SkipBlank() {
        size_t first = m_text.find_first_not_of(kBlank);
        m_text.remove_prefix(first == std::string_view::npos ? m_text.size() : first);
    }
    bool Skip(std::string_view literal) {
        if (!m_text.starts_with(literal)) return false;
        m_text.remove_prefix(literal.size());
        return true;
    }
    bool SkipPast(std::string_view literal) {
        size_t at = m_text.find(literal);
        if (at == std::string_view::npos) return false;
        m_text.remove_prefix(at + literal.size());
        return true;
    }
    static std::string_view Attribute(const Attributes& attributes, std::string_view name) {
        auto found = attributes.find(name);
        return found == attributes.end() ? std::string_view() : found->second;
    }
    static std::optional<unsigned> Number(std::string_view text) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    }
    // The object itself, of class version 0: not a null pointer (class id
    // -1), not a reference to an object the document never held.
    static bool IsObjectOfVersion0(const Attributes& attributes) {
        if (attributes.count("object_id_reference") != 0 || attributes.count("class_id_reference") != 0) return false;
        // The first class of the archive, the only one written with a pointer.
        if (Attribute(attributes, "class_id") != "0") return false;
        std::string_view version = Attribute(attributes, "version");
        return version.empty() || version == "0";
    }

    // "<name a="v" ...>" after blanks; a tag that closes itself is not what
    // the archive writes.
    bool StartTag(std::string_view name, Attributes& attributes) {
        SkipBlank();
        if (!Skip("<") || !Skip(name)) return false;
        for (;;) {
            size_t blanks = m_text.find_first_not_of(kBlank);
            if (blanks == std::string_view::npos) return false;
            m_text.remove_prefix(blanks);
            if (Skip(">")) return true;
            if (blanks == 0) return false;  // "<items" is not "<item"
            size_t equals = m_text.find("=\"");
            if (equals == std::string_view::npos) return false;
            std::string_view key = m_text.substr(0, equals);
            m_text.remove_prefix(equals + 2);
            size_t quote = m_text.find('"');
            if (quote == std::string_view::npos) return false;
            std::string_view value = m_text.substr(0, quote);
            m_text.remove_prefix(quote + 1);
            if (value.find_first_of("<&") != std::string_view::npos) return false;
            const bool known = std::find(std::begin(kKnownAttributes), std::end(kKnownAttributes), key) !=
                               std::end(kKnownAttributes);
            if (!known && key != "object_id_reference" && key != "class_id_reference") return false;
            if (!attributes.emplace(key, value).second) return false;
        }
    }
    bool StartTag(std::string_view name) {
        Attributes ignored;
        return StartTag(name, ignored);
    }
    bool EndTag(std::string_view name) {
        SkipBlank();
        if (!Skip("</") || !Skip(name)) return false;
        SkipBlank();
        return Skip(">");
    }
    bool NextIs(std::string_view name) {
        SkipBlank();
        return m_text.starts_with("<") && m_text.substr(1).starts_with(name) && m_text.size() > name.size() + 1 &&
               (m_text[name.size() + 1] == '>' || kBlank.find(m_text[name.size() + 1]) != std::string_view::npos);
    }

    // Character data up to the next tag, with the five entities the
    // archive writes.
    bool Text(std::string& text) {
        static constexpr std::pair<std::string_view, char> kEntities[] = {
            {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
        text.clear();
        while (!m_text.empty() && m_text.front() != '<') {
            if (m_text.front() != '&') {
                text += m_text.front();
                m_text.remove_prefix(1);
                continue;
            }
            bool known = false;
            for (const auto& [entity, c] : kEntities) {
                if (Skip(entity)) {
                    text += c;
                    known = true;
                    break;
                }
            }
            if (!known) return false;
        }
        return !m_text.empty();
    }
    bool TextElement(std::string_view name, std::string& text) {
        return StartTag(name) && Text(text) && EndTag(name);
    }

    // "<count>n</count>", "<item_version>0</item_version>" (written since
    // archive format 4), then exactly n items; a key seen twice keeps its
    // first value, as Boost's map loading does.
    template <class Value, class ReadValue>
    bool ReadMap(std::map<std::string, Value>& map, ReadValue readValue) {
        std::string text;
        if (!TextElement("count", text)) return false;
        std::optional<unsigned> count = Number(text);
        if (!count) return false;
        if (NextIs("item_version") && (!TextElement("item_version", text) || !Number(text))) return false;
        unsigned items = 0;
        while (NextIs("item")) {
            if (++items > *count || !StartTag("item")) return false;
            std::string key;
            Value value;
            if (!TextElement("first", key) || !StartTag("second") || !readValue(value) || !EndTag("second") ||
                !EndTag("item"))
                return false;
            map.emplace(std::move(key), std::move(value));
        }
        return items == *count;
    }
    bool ReadSections(std::map<std::string, Section>& sections) {
        return ReadMap(sections, [this](Section& section) {
            return ReadMap(section, [this](std::string& value) { return Text(value); });
        });
    }

    std::string_view m_text;
};

}  // namespace

std::optional<ConfigData> ParseConfigDocument(std::string_view text) { return ArchiveReader(text).Read(); }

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
