/*
 * Turns host names into endpoints, either blocking or on a pool of two threads that post the
 * answer back through a reply channel. Resolve queues a LookupJob. The job calls ResolveNow on a
 * pool thread, then posts a closure that runs the callback with the error and the addresses
 * wherever the channel delivers it.
 */
#include "net/resolver.h"

#include <netdb.h>

#include "core/error_codes.h"
#include "core/worker_thread.h"

namespace quarvel {

namespace {

class LookupJob : public Job {
public:
    LookupJob(std::shared_ptr<ReplyChannel> reply, std::string host, uint16_t port, Resolver::Callback callback)
        : m_reply(std::move(reply)), m_strHost(std::move(host)), m_nPort(port), m_callback(std::move(callback)) {}

    void Execute() override {
        auto addresses = std::make_shared<std::vector<Endpoint>>();
        int32_t error = Resolver::ResolveNow(m_strHost, m_nPort, *addresses);
        // The address list is held by a shared pointer, which the posted closure carries to the
        // other side of the channel.
        m_reply->Post([callback = std::move(m_callback), error, addresses] { callback(error, *addresses); });
    }

private:
    std::shared_ptr<ReplyChannel> m_reply;
    std::string m_strHost;
    uint16_t m_nPort;
    Resolver::Callback m_callback;
};

ThreadPool& LookupPool() {
    // Never destroyed: a lookup stuck in the system resolver must not hold up exit.
    static ThreadPool* pool = [] {
        // Two threads, started once; the local static is set up only once, even when several
        // threads make the first call at the same time.
        auto* p = new ThreadPool(2);
        p->Start();
        return p;
    }();
    return *pool;
}

}  // namespace

int32_t Resolver::ResolveNow(const std::string& host, uint16_t port, std::vector<Endpoint>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* result = nullptr;
    // The port goes to getaddrinfo as a decimal service string, and only stream sockets are
    // requested.
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0 || result == nullptr) {
        // Without a configured address (a bare loopback machine) AI_ADDRCONFIG
        // hides everything, even "localhost": ask once more without it.
        hints.ai_flags = 0;
        if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0 || result == nullptr)
            return kErrorResolveDnsFailed;
    }
    for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
        Endpoint endpoint(entry->ai_addr, entry->ai_addrlen);
        // Entries are appended, so out keeps whatever the caller had already put in it.
        out.push_back(endpoint);
    }
    freeaddrinfo(result);
    return out.empty() ? kErrorResolveDnsFailed : 0;
}

void Resolver::Resolve(std::shared_ptr<ReplyChannel> reply, const std::string& host, uint16_t port,
                       Callback callback) {
    LookupPool().Enqueue(std::make_unique<LookupJob>(std::move(reply), host, port, std::move(callback)));
}

}  // namespace quarvel
