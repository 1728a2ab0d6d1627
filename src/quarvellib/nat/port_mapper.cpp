#include "nat/port_mapper.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "core/debug_log.h"
#include "nat/upnp_gateway.h"

namespace quarvel {

namespace {

using Clock = std::chrono::steady_clock;
using Protocol = UpnpGateway::Protocol;

constexpr Protocol kBothProtocols[] = {Protocol::kTcp, Protocol::kUdp};

// Past the stop budget, the thread is given this long to say it is done
// before it is left alone: the last call it started may just be ending.
constexpr auto kStopGrace = std::chrono::milliseconds(500);

}  // namespace

const char* PortMapperStateName(PortMapper::State state) {
    switch (state) {
        case PortMapper::kOff: return "off";
        case PortMapper::kStarting: return "starting";
        case PortMapper::kMapped: return "mapped";
        case PortMapper::kNoRouter: return "no router";
        case PortMapper::kRefused: return "refused";
    }
    return "unknown";
}

// What the owner and the thread share. The thread holds it too, so a thread
// left alone past the stop budget still has it after the mapper is gone.
struct PortMapper::Shared {
    PortMapperSettings m_settings;  // fixed once the thread runs
    std::mutex m_mutex;
    std::condition_variable m_wake;  // both ways: requests in, "done" out
    PortSink m_sink;                 // cleared when the thread is left alone
    bool m_bEnabled = false;
    uint16_t m_nWantedPort = 0;
    bool m_bChanged = false;
    bool m_bStop = false;
    Clock::time_point m_stopDeadline{};
    bool m_bDone = false;
    State m_state = kOff;
    uint16_t m_nMapped = 0;
};

// The mapper's thread: the router, the mappings it made for us, and when
// they are next renewed.
class PortMapper::Worker {
public:
    explicit Worker(std::shared_ptr<Shared> shared)
        : m_pShared(std::move(shared)), m_nLease(std::max(m_pShared->m_settings.m_nLeaseSeconds, 0)) {}

    void Run();

private:
    struct Mapping {
        uint16_t m_nExternal;
        Protocol m_protocol;
    };
    enum class Attempt { kMapped, kTaken, kUnanswered };

    void MapFrom(uint16_t internal);
    Attempt TryPort(uint16_t external, uint16_t internal);
    bool Renew();
    void RemoveAll(std::optional<Clock::time_point> deadline);
    int32_t AddWithLease(uint16_t external, Protocol protocol);
    bool IsOurs(const UpnpGateway::Entry& entry) const {
        return entry.m_strClient == m_pGateway->LanAddress() && entry.m_nPort == m_nInternal;
    }
    bool StopAsked();
    void Publish(State state, uint16_t external);
    Clock::duration RenewalInterval() const;

    std::shared_ptr<Shared> m_pShared;
    std::unique_ptr<UpnpGateway> m_pGateway;
    std::vector<Mapping> m_mappings;
    uint16_t m_nInternal = 0;  // the port asked for; 0 while none
    int32_t m_nLease;          // 0 once the router said it keeps permanent mappings only
};

void PortMapper::Worker::Run() {
    Shared& shared = *m_pShared;
    std::optional<Clock::time_point> due;  // the next renewal, or the next try
    for (;;) {
        bool changed = false;
        uint16_t target = 0;
        {
            std::unique_lock<std::mutex> lock(shared.m_mutex);
            auto woken = [&] { return shared.m_bStop || shared.m_bChanged; };
            if (due)
                shared.m_wake.wait_until(lock, *due, woken);
            else
                shared.m_wake.wait(lock, woken);
            if (shared.m_bStop) break;
            changed = shared.m_bChanged;
            shared.m_bChanged = false;
            target = shared.m_bEnabled ? shared.m_nWantedPort : 0;
        }
        if (changed) {
            // Off and on again before the thread looked: the mappings stand.
            if (target == m_nInternal && !m_mappings.empty()) continue;
            RemoveAll(std::nullopt);
            m_nInternal = target;
            if (target == 0) {
                Publish(kOff, 0);
                due.reset();
                continue;
            }
            MapFrom(target);
        } else if (m_mappings.empty() || !Renew()) {
            // The router lost our mappings, gave the port away or went
            // silent; or nothing was mapped the last time: start again.
            RemoveAll(std::nullopt);
            MapFrom(m_nInternal);
        }
        due = Clock::now() + RenewalInterval();
    }
    Clock::time_point deadline;
    {
        std::lock_guard<std::mutex> lock(shared.m_mutex);
        deadline = shared.m_stopDeadline;
    }
    RemoveAll(deadline);
    Publish(kOff, 0);
    std::lock_guard<std::mutex> lock(shared.m_mutex);
    shared.m_bDone = true;
    shared.m_wake.notify_all();
}

Clock::duration PortMapper::Worker::RenewalInterval() const {
    // A permanent mapping needs no renewal, but the router may still lose
    // it (a restart): look again as often as an hour's lease would.
    int32_t lease = m_nLease > 0 ? m_nLease : 3600;
    return std::chrono::milliseconds(std::max<int64_t>(int64_t{lease} * 500, 1000));
}

void PortMapper::Worker::MapFrom(uint16_t internal) {
    Publish(kStarting, 0);
    // A router found earlier may have gone: one fresh search then.
    for (int search = 0; search < 2; ++search) {
        bool fresh = m_pGateway == nullptr;
        if (fresh) m_pGateway = UpnpGateway::Discover(m_pShared->m_settings.m_nSearchMs);
        if (m_pGateway == nullptr || StopAsked()) break;
        uint32_t last = std::min<uint32_t>(65535, uint32_t{internal} + kPortsTried - 1);
        bool unanswered = false;
        for (uint32_t external = internal; external <= last && !unanswered; ++external) {
            if (StopAsked()) return;
            switch (TryPort(static_cast<uint16_t>(external), internal)) {
                case Attempt::kMapped:
                    Publish(kMapped, static_cast<uint16_t>(external));
                    return;
                case Attempt::kTaken:
                    break;
                case Attempt::kUnanswered:
                    unanswered = true;
                    break;
            }
        }
        if (!unanswered) {
            Publish(kRefused, 0);
            return;
        }
        m_pGateway.reset();
        if (fresh) break;
    }
    Publish(kNoRouter, 0);
}

PortMapper::Worker::Attempt PortMapper::Worker::TryPort(uint16_t external, uint16_t internal) {
    // Look before asking: a router may hand over, or let us delete, a port
    // another host holds, and that host would lose it.
    for (Protocol protocol : kBothProtocols) {
        UpnpGateway::Entry entry;
        int32_t code = m_pGateway->GetEntry(external, protocol, &entry);
        if (UpnpGateway::Unanswered(code)) return Attempt::kUnanswered;
        if (code == UpnpGateway::kSuccess && !IsOurs(entry)) {
            DebugLog("upnp: %u/%s forwards to %s:%u; left alone", external, ProtocolName(protocol),
                     entry.m_strClient.c_str(), entry.m_nPort);
            return Attempt::kTaken;
        }
    }
    std::vector<Protocol> added;
    for (Protocol protocol : kBothProtocols) {
        int32_t code = AddWithLease(external, protocol);
        if (code != UpnpGateway::kSuccess) {
            DebugLog("upnp: %u/%s refused (%d)", external, ProtocolName(protocol), code);
            // The same external port for both, or neither: undo the half made.
            for (Protocol made : added) m_pGateway->Remove(external, made);
            return UpnpGateway::Unanswered(code) ? Attempt::kUnanswered : Attempt::kTaken;
        }
        added.push_back(protocol);
    }
    for (Protocol protocol : added) m_mappings.push_back({external, protocol});
    DebugLog("upnp: %u forwarded to %s:%u for %d s", external, m_pGateway->LanAddress().c_str(), internal, m_nLease);
    return Attempt::kMapped;
}

bool PortMapper::Worker::Renew() {
    for (const Mapping& mapping : m_mappings) {
        int32_t code = AddWithLease(mapping.m_nExternal, mapping.m_protocol);
        if (code != UpnpGateway::kSuccess) {
            DebugLog("upnp: renewing %u/%s failed (%d)", mapping.m_nExternal, ProtocolName(mapping.m_protocol), code);
            return false;
        }
    }
    DebugLog("upnp: %u renewed", m_mappings.front().m_nExternal);
    return true;
}

void PortMapper::Worker::RemoveAll(std::optional<Clock::time_point> deadline) {
    std::vector<Mapping> mappings;
    mappings.swap(m_mappings);
    bool answering = m_pGateway != nullptr;
    for (const Mapping& mapping : mappings) {
        if (!answering || (deadline && Clock::now() >= *deadline)) break;
        // Only while it is still ours: after a router restart the port may
        // have gone to another host.
        UpnpGateway::Entry entry;
        int32_t code = m_pGateway->GetEntry(mapping.m_nExternal, mapping.m_protocol, &entry);
        if (code == UpnpGateway::kSuccess && IsOurs(entry))
            code = m_pGateway->Remove(mapping.m_nExternal, mapping.m_protocol);
        answering = !UpnpGateway::Unanswered(code);
    }
}

int32_t PortMapper::Worker::AddWithLease(uint16_t external, Protocol protocol) {
    const std::string& description = m_pShared->m_settings.m_strDescription;
    int32_t code = m_pGateway->Add(external, m_nInternal, protocol, description, m_nLease);
    if (code == UpnpGateway::kOnlyPermanentLeases && m_nLease != 0) {
        m_nLease = 0;
        code = m_pGateway->Add(external, m_nInternal, protocol, description, 0);
    }
    return code;
}

bool PortMapper::Worker::StopAsked() {
    std::lock_guard<std::mutex> lock(m_pShared->m_mutex);
    return m_pShared->m_bStop;
}

void PortMapper::Worker::Publish(State state, uint16_t external) {
    std::lock_guard<std::mutex> lock(m_pShared->m_mutex);
    Shared& shared = *m_pShared;
    if (shared.m_state == state && shared.m_nMapped == external) return;
    if (shared.m_state != state)
        DebugLog("upnp: %s -> %s", PortMapperStateName(shared.m_state), PortMapperStateName(state));
    shared.m_state = state;
    shared.m_nMapped = external;
    if (shared.m_sink) shared.m_sink(state, external);
}

// ---- the owner's side ----

PortMapper::PortMapper(PortMapperSettings settings, PortSink sink) : m_pShared(std::make_shared<Shared>()) {
    m_pShared->m_settings = std::move(settings);
    m_pShared->m_sink = std::move(sink);
}

PortMapper::~PortMapper() { Stop(); }

void PortMapper::SetPort(uint16_t internalPort) {
    std::lock_guard<std::mutex> lock(m_pShared->m_mutex);
    if (m_pShared->m_nWantedPort == internalPort) return;
    m_pShared->m_nWantedPort = internalPort;
    m_pShared->m_bChanged = true;
    m_pShared->m_wake.notify_all();
}

void PortMapper::SetEnabled(bool enabled) {
    {
        std::lock_guard<std::mutex> lock(m_pShared->m_mutex);
        if (m_pShared->m_bStop || m_pShared->m_bEnabled == enabled) return;
        m_pShared->m_bEnabled = enabled;
        m_pShared->m_bChanged = true;
        m_pShared->m_wake.notify_all();
    }
    if (enabled && !m_thread.joinable()) m_thread = std::thread([shared = m_pShared] { Worker(shared).Run(); });
}

bool PortMapper::IsEnabled() const {
    std::lock_guard<std::mutex> lock(m_pShared->m_mutex);
    return m_pShared->m_bEnabled;
}

PortMapper::State PortMapper::GetState() const {
    std::lock_guard<std::mutex> lock(m_pShared->m_mutex);
    return m_pShared->m_state;
}

uint16_t PortMapper::MappedPort() const {
    std::lock_guard<std::mutex> lock(m_pShared->m_mutex);
    return m_pShared->m_nMapped;
}

void PortMapper::Stop() {
    Shared& shared = *m_pShared;
    std::unique_lock<std::mutex> lock(shared.m_mutex);
    shared.m_bStop = true;
    if (!m_thread.joinable()) return;
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(shared.m_settings.m_nStopBudgetMs, 0));
    shared.m_stopDeadline = deadline;
    shared.m_wake.notify_all();
    bool done = shared.m_wake.wait_until(lock, deadline + kStopGrace, [&] { return shared.m_bDone; });
    if (!done) {
        // The router stopped answering mid-call. Whatever the thread does
        // next touches only what it shares with us, and tells no one.
        shared.m_sink = nullptr;
        DebugLog("upnp: the router did not answer in time; its mappings are left to their leases");
    }
    lock.unlock();
    if (done)
        m_thread.join();
    else
        m_thread.detach();
}

}  // namespace quarvel
