#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_server.h"

namespace pellago::test {

// The BitTorrent wire as a scripted peer writes it.
std::string BtHandshake(const std::string& infoHash, const std::string& peerId, bool extension);
std::string BtMessage(int id, const std::string& payload = "");
// An extended message (id 20) with the extension id and the payload.
std::string BtExtended(int extension, const std::string& payload);
// Exactly `count` bytes, or fewer once the peer is gone (or the test ends).
std::string ReceiveExactly(ScriptedServer::Connection& connection, size_t count);

// A peer written by hand for the metadata exchange. Whoever connects gets
// its handshake (extension bit set), an extension handshake naming
// ut_metadata 7 and the announced size, and for every metadata request
// what the test's answer says: the bytes of a data message or a reject.
class MetadataPeer {
public:
    // The data for a request of `piece`, the peer's `attempt`-th request
    // (from 0); nullopt sends a reject.
    using Answer = std::function<std::optional<std::string>(int64_t piece, int attempt)>;

    // `ready`, when given, is waited for before the extension handshake.
    MetadataPeer(std::string infoHash, int64_t announcedSize, Answer answer, std::function<bool()> ready = {});
    uint16_t Port() const { return m_pServer->Port(); }
    int Requests() const { return m_nRequests; }
    // Connections accepted, whatever became of them.
    int Connections() const { return m_pServer->Connections(); }
    // Connections that got as far as our extension handshake.
    int Handshakes() const { return m_nHandshakes; }

private:
    void Serve(ScriptedServer::Connection& connection);

    std::string m_strInfoHash;
    int64_t m_nAnnouncedSize;
    Answer m_answer;
    std::function<bool()> m_fnReady;
    std::mutex m_mutex;  // serialises m_answer between connections
    std::atomic<int> m_nRequests{0};
    std::atomic<int> m_nHandshakes{0};
    std::unique_ptr<ScriptedServer> m_pServer;  // last: its threads use the fields above
};

}  // namespace pellago::test
