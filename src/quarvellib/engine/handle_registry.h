#pragma once
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace quarvel {

// The next handle value: one counter for every kind of handle and every
// facade the process ever builds, so a value is never given out twice.
uint64_t NextHandleValue();

// The live objects of one kind of flat-interface handle. A handle is a
// number, never the object's address: once an object is gone its handle
// stays unknown for the rest of the process, even when a new object takes
// the old one's memory (a stale handle must not drive someone else's task).
// The registry owns the objects; guarded by the facade lock.
template <class T>
class HandleRegistry {
public:
    template <class Handle>
    Handle Add(std::unique_ptr<T> object) {
        uint64_t value = NextHandleValue();
        m_map.emplace(value, std::move(object));
        return reinterpret_cast<Handle>(static_cast<uintptr_t>(value));
    }
    // Null for a handle that is not registered.
    T* Find(const void* handle) const {
        auto it = m_map.find(Value(handle));
        return it == m_map.end() ? nullptr : it->second.get();
    }
    // Unregisters and hands the object over; null when the handle was unknown.
    std::unique_ptr<T> Remove(const void* handle) {
        auto it = m_map.find(Value(handle));
        if (it == m_map.end()) return nullptr;
        std::unique_ptr<T> object = std::move(it->second);
        m_map.erase(it);
        return object;
    }
    std::vector<T*> Objects() const {
        std::vector<T*> objects;
        objects.reserve(m_map.size());
        for (const auto& entry : m_map) objects.push_back(entry.second.get());
        return objects;
    }
    std::vector<std::unique_ptr<T>> TakeAll() {
        std::vector<std::unique_ptr<T>> objects;
        objects.reserve(m_map.size());
        for (auto& entry : m_map) objects.push_back(std::move(entry.second));
        m_map.clear();
        return objects;
    }
    size_t Size() const { return m_map.size(); }

private:
    static uint64_t Value(const void* handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }

    std::unordered_map<uint64_t, std::unique_ptr<T>> m_map;
};

}  // namespace quarvel
