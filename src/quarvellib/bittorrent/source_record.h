#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bittorrent/piece_picker.h"

namespace quarvel {

enum SourceType : int32_t {
    kSourceNone = 0,
    kSourceHttpSeed = 1,
    kSourceHttpsSeed = 2,
    kSourceFtpSeed = 3,
    kSourceMultiFileSeed = 4,
    kSourcePeer = 5,
    kSourceHttpuSeed = 6,
};

// A connection of a torrent task to one source: a peer or a web seed. The
// connection manager starts it and watches its state. Engine thread.
class TorrentConnection : public PickerConnection {
public:
    enum State : int32_t { kIdle = 0, kWaitingToReconnect = 1, kConnecting = 2, kEstablished = 3, kClosed = 4 };
    virtual int32_t State() const = 0;
    virtual void Connect() = 0;
    // Bytes of verified-or-not payload received, for reports.
    virtual int64_t Downloaded() const = 0;
    virtual int64_t GetDownloadRate() = 0;
    // Ends the connection without a retry and marks its source unusable.
    virtual void CloseForGood(int32_t code) = 0;
};

// Everything a task knows of one place data can come from. Subclasses say
// how it is named (address text, key) and whether it may get a connection.
class SourceRecord {
public:
    explicit SourceRecord(int32_t type) : m_nType(type) {}
    virtual ~SourceRecord() = default;
    SourceRecord(const SourceRecord&) = delete;
    SourceRecord& operator=(const SourceRecord&) = delete;

    virtual std::string AddressText() const = 0;
    virtual std::string Key() const = 0;
    virtual bool MayConnect() const = 0;

    int32_t m_nId = -1;
    int32_t m_nType;
    std::string m_strText;
    // Cleared when the source's connection gives up for good.
    bool m_bUsable = true;
    int32_t m_nAttemptLimit = 1;
    int64_t m_nRetryDelayMs = 5000;
    std::vector<std::unique_ptr<TorrentConnection>> m_vecConnections;
};

// Sources filed by id (kept in filing order) and by key: a second source
// with a key already present is refused.
class SourceSet {
public:
    // The source's new id, or -1 (the source is destroyed) for a duplicate key.
    int32_t File(std::unique_ptr<SourceRecord> source);
    // The source leaves the set; null when the id is unknown.
    std::unique_ptr<SourceRecord> Take(int32_t id);
    std::unique_ptr<SourceRecord> TakeFirst();
    bool HasKey(const std::string& key) const { return m_setKeys.count(key) != 0; }
    SourceRecord* Find(int32_t id) const;
    SourceRecord* FindByKey(const std::string& key) const;
    size_t Size() const { return m_mapSources.size(); }
    bool Empty() const { return m_mapSources.empty(); }
    // In filing order.
    const std::map<int32_t, std::unique_ptr<SourceRecord>>& Sources() const { return m_mapSources; }
    void Clear();

private:
    // Ids only grow, so ordering by id is filing order.
    std::map<int32_t, std::unique_ptr<SourceRecord>> m_mapSources;
    std::map<std::string, int32_t> m_setKeys;
    int32_t m_nCounter = 0;
};

}  // namespace quarvel
