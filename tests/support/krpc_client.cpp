/*
 * Runs the Python KRPC client through RunCommand and hands back everything it printed. Only the
 * final line is parsed, and only as a JSON object, so stray diagnostics printed above it never
 * reach the result.
 */
#include "support/krpc_client.h"

#include "support/daemon.h"
#include "support/libtorrent_peer.h"

namespace pellago::test {

nlohmann::json RunKrpcClient(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {kSystemPython, std::string(PELLAGO_SOURCE_DIR) + "/tests/support/krpc_client.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    RunCommand(argv, &text);
    if (output) *output = text;
    // The answer is the last line; anything before it went to stderr.
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // rfind finds the last newline once the trailing ones are stripped; npos means the whole text
    // is one line.
    size_t start = text.rfind('\n');
    nlohmann::json parsed =
        nlohmann::json::parse(start == std::string::npos ? text : text.substr(start + 1), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json();
}

}  // namespace pellago::test
