#include "bittorrent/peers_report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "bittorrent/peer_connection.h"
#include "bittorrent/peer_connection_manager.h"
#include "bittorrent/web_seed_connection.h"
#include "core/base64.h"

namespace quarvel {

namespace {

// Members stay in the order they are set.
using Json = nlohmann::ordered_json;

// Six significant digits, written without trailing zeros: 0.25, 1, 0.333333.
// A whole number goes in as an integer, which the library writes without ".0".
Json Progress(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    double rounded = std::strtod(text, nullptr);
    if (rounded == std::floor(rounded)) return Json(static_cast<int64_t>(rounded));
    return Json(rounded);
}

Json Entry(int32_t id, const std::string& address, const std::string& client, const Json& progress, int64_t down,
           int64_t up, int64_t downloaded, int64_t uploaded, int64_t rateMean, size_t outstanding) {
    Json entry;
    entry["id"] = id;
    entry["address"] = address;
    entry["state"] = "";
    entry["client"] = client;
    entry["progress"] = progress;
    entry["dspeed"] = down;
    entry["uspeed"] = up;
    entry["downloaded"] = downloaded;
    entry["uploaded"] = uploaded;
    entry["info"] = std::to_string(rateMean) + "," + std::to_string(outstanding);
    return entry;
}

}  // namespace

std::string BuildPeersReport(const PeerConnectionManager& manager) {
    Json report = Json::array();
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
                report.push_back(Entry(source.m_nId, address, Base64Encode(peer.Client()), Progress(progress),
                                       peer.GetDownloadRate(), peer.GetUploadRate(), peer.Downloaded(),
                                       peer.GetUploaded(), peer.RateHistoryMean(), peer.OutstandingRequests().size()));
            } else {
                // A web seed keeps no rate history: its mean is 0.
                auto& seed = static_cast<WebSeedConnection&>(*connection);
                report.push_back(Entry(source.m_nId, seed.Source().Url(), "", Json(1), seed.GetDownloadRate(), 0,
                                       seed.Downloaded(), 0, 0, seed.OutstandingRequests().size()));
            }
        }
    });
    // A URL that is not UTF-8 is written with U+FFFD for its bad bytes
    // rather than making the whole report fail.
    return report.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quarvel
