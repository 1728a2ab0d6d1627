#pragma once
// A bare HTTP client for tests of the servers we run: the request goes as
// the test wrote it, byte for byte, so hostile requests can be sent too.
#include <cstdint>
#include <string>

namespace pellago::test {

struct HttpAnswer {
    int m_nStatus = 0;  // 0: no answer (connect failed, reset before one)
    std::string m_strHead;
    std::string m_strBody;
};

// Sends `request` to 127.0.0.1:port and reads one answer (by its
// Content-Length, else to the close). Waits at most `seconds`.
HttpAnswer HttpExchange(uint16_t port, const std::string& request, int seconds = 60);

// POSTs a JSON text to /jsonrpc with our own Host; the answer's body.
std::string PostJsonRpc(uint16_t port, const std::string& body);

// A connected socket to 127.0.0.1:port with receive and send timeouts of
// `seconds`, or -1.
int ConnectLoopback(uint16_t port, int seconds = 60);

}  // namespace pellago::test
