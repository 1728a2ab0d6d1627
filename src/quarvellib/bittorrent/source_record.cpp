/*
 * Files sources under increasing ids and under their keys, and hands ownership back out through
 * Take. File writes the new id into the source before storing it. The key map records the id that
 * filed each key, so a lookup by key goes through the id map.
 */
#include "bittorrent/source_record.h"

namespace quarvel {

int32_t SourceSet::File(std::unique_ptr<SourceRecord> source) {
    std::string key = source->Key();
    // The unique_ptr goes out of scope on this return, so a source with a duplicate key is
    // destroyed.
    if (m_setKeys.count(key) != 0) return -1;
    int32_t id = m_nCounter++;
    source->m_nId = id;
    m_setKeys.emplace(std::move(key), id);
    m_mapSources.emplace(id, std::move(source));
    return id;
}

std::unique_ptr<SourceRecord> SourceSet::Take(int32_t id) {
    auto it = m_mapSources.find(id);
    if (it == m_mapSources.end()) return nullptr;
    std::unique_ptr<SourceRecord> source = std::move(it->second);
    m_mapSources.erase(it);
    auto key = m_setKeys.find(source->Key());
    // The key entry is removed only when it belongs to this id.
    if (key != m_setKeys.end() && key->second == id) m_setKeys.erase(key);
    return source;
}

std::unique_ptr<SourceRecord> SourceSet::TakeFirst() {
    if (m_mapSources.empty()) return nullptr;
    // The lowest id is the source filed earliest.
    return Take(m_mapSources.begin()->first);
}

SourceRecord* SourceSet::Find(int32_t id) const {
    auto it = m_mapSources.find(id);
    return it == m_mapSources.end() ? nullptr : it->second.get();
}

SourceRecord* SourceSet::FindByKey(const std::string& key) const {
    auto it = m_setKeys.find(key);
    return it == m_setKeys.end() ? nullptr : Find(it->second);
}

void SourceSet::Clear() {
    m_setKeys.clear();
    // Connections first: they point at their sources.
    for (auto& [id, source] : m_mapSources) source->m_vecConnections.clear();
    m_mapSources.clear();
}

}  // namespace quarvel
