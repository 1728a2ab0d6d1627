#pragma once
#include <cstdint>
#include <string>

namespace pellago::test {

// Moves the calling process into a network namespace of its own whose only
// interface is loopback, brought up: everything it opens afterwards, and every
// child it starts, reaches 127.0.0.0/8 and nothing else. DHT tests run in one,
// so no node (ours, libtorrent's, aria2's) can reach a public bootstrap host.
//
// Call it before the process starts any thread: a network namespace belongs to
// the thread that unshared it, so threads started before keep the old one (and
// a socket opened there would leave the machine). Places that hold: a gtest
// global Environment's SetUp, or the first thing in a test whose executable runs
// one test per process (ctest's gtest_discover_tests runs each test that way).
//
// Returns false with the reason in `why` when the system refuses (not root, no
// CAP_SYS_ADMIN, a kernel without network namespaces), so the caller can
// GTEST_SKIP() << why. Calling it again once inside is harmless: it makes a
// fresh namespace, with nothing from the first.
bool EnterLoopbackNamespace(std::string* why);

// Waits until something accepts TCP connections on host:port as seen from the
// named network namespace `ns` (/run/netns/NAME, as `ip netns add` makes
// them). The connecting is done by a thread of its own that enters the
// namespace, so the calling process stays where it is.
bool WaitForPortInNamespace(const std::string& ns, const std::string& host, uint16_t port, int timeoutMs = 10000);

}  // namespace pellago::test
