#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "net/endpoint.h"
#include "net/tcp_stream.h"
#include "stream_harness.h"
#include "support/daemon.h"
#include "support/scripted_server.h"

using namespace quarvel;
using namespace pellago::test;

namespace {

// A lookup may give an address nothing listens on first ("localhost" as ::1
// for a server that only has 127.0.0.1): the next one must be tried.
TEST(TcpStreamTest, TriesEachAddressUntilOneAnswers) {
    ScriptedServer server([](ScriptedServer::Connection& c) { c.Send("hi"); }, true);
    const Endpoint closed("127.0.0.1", FreePort()), open("127.0.0.1", server.Port());
    struct Case {
        const char* name;
        std::vector<Endpoint> addresses;
        int32_t result;
        std::string received;
    };
    const Case cases[] = {
        {"second answers", {closed, open}, 0, "hi"},
        {"first answers", {open, closed}, 0, "hi"},
        {"none answers", {closed, closed}, ECONNREFUSED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRun run;
        EXPECT_EQ(run.Run([&](NetworkThread* thread) { return std::make_unique<TcpStream>(thread, c.addresses); }),
                  c.result);
        EXPECT_EQ(run.m_strReceived, c.received);
    }
}

}  // namespace
