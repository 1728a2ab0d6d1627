#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellago::test {

// Runs tests/support/krpc_client.py with `args` (options, HOST:PORT, a command
// and its arguments, as its header lists them) and returns the JSON line it
// printed: the decoded answer, {"timeout": true}, or the counts of a --repeat.
// Null when it printed no JSON (a usage error); `output` gets all it printed.
// Only for a process inside a loopback-only network namespace, or aimed at
// 127.0.0.1.
nlohmann::json RunKrpcClient(const std::vector<std::string>& args, std::string* output = nullptr);

}  // namespace pellago::test
