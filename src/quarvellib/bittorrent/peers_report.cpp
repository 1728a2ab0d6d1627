#include "bittorrent/peers_report.h"

#include <cstdio>

#include "bittorrent/peer_connection.h"
#include "bittorrent/peer_connection_manager.h"
#include "bittorrent/web_seed_connection.h"
#include "core/base64.h"

namespace quarvel {

namespace {

// A JSON string: quotes, backslashes and control characters escaped; other
// bytes as they are (URLs and addresses are UTF-8 or ASCII).
void AppendString(std::string& out, const std::string& text) {
    out += '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
}

std::string Progress(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

void AppendEntry(std::string& out, int32_t id, const std::string& address, const std::string& client, double progress,
                 int64_t down, int64_t up, int64_t downloaded, int64_t uploaded, size_t outstanding) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":" + std::to_string(id) + ",\"address\":";
    AppendString(out, address);
    out += ",\"state\":\"\",\"client\":";
    AppendString(out, client);
    out += ",\"progress\":" + Progress(progress) + ",\"dspeed\":" + std::to_string(down) +
           ",\"uspeed\":" + std::to_string(up) + ",\"downloaded\":" + std::to_string(downloaded) +
           ",\"uploaded\":" + std::to_string(uploaded) + ",\"info\":\"" + std::to_string(down) + "," +
           std::to_string(outstanding) + "\"}";
}

}  // namespace

std::string BuildPeersReport(const PeerConnectionManager& manager) {
    std::string out = "[";
    manager.ForEachActiveSource([&](SourceRecord& source) {
        for (const auto& connection : source.m_vecConnections) {
            if (connection->State() != TorrentConnection::kEstablished) continue;
            if (source.m_nType == kSourcePeer) {
                auto& peer = static_cast<PeerConnection&>(*connection);
                const auto& info = static_cast<const PeerInfo&>(source);
                std::string address;
                if (!info.m_vecAddresses.empty())
                    address = PeerInfo::DottedAddress(info.m_vecAddresses.front().m_nAddress) + ":" +
                              std::to_string(info.m_vecAddresses.front().m_nPort);
                double progress = peer.PeerHas().Size() > 0
                                      ? static_cast<double>(peer.PeerHas().CountSet()) / peer.PeerHas().Size()
                                      : 0.0;
                AppendEntry(out, source.m_nId, address, Base64Encode(peer.Client()), progress,
                            peer.GetDownloadRate(), peer.GetUploadRate(), peer.Downloaded(), peer.GetUploaded(),
                            peer.OutstandingRequests().size());
            } else {
                auto& seed = static_cast<WebSeedConnection&>(*connection);
                AppendEntry(out, source.m_nId, seed.Source().Url(), "", 1.0, seed.GetDownloadRate(), 0,
                            seed.Downloaded(), 0, seed.OutstandingRequests().size());
            }
        }
    });
    out += ']';
    return out;
}

}  // namespace quarvel
