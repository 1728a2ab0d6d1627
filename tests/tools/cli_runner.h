#pragma once
// Runs the pellago-cli binary the build made, for the end-to-end tests.
#include <cstdlib>
#include <string>
#include <vector>

#include "support/daemon.h"

namespace pellago::test {

struct CliResult {
    int status;
    std::string output;
};

// The tests run in the machine's own network, where a DHT would go looking
// for the public routers and UPnP would search the machine's network for a
// router: both off unless a test sets the option itself.
inline CliResult RunCli(std::vector<std::string> args) {
    bool dhtChosen = false;
    bool upnpChosen = false;
    for (const std::string& arg : args) {
        dhtChosen = dhtChosen || arg.rfind("--enable-dht", 0) == 0;
        upnpChosen = upnpChosen || arg.rfind("--enable-upnp", 0) == 0;
    }
    if (!dhtChosen) args.insert(args.begin(), "--enable-dht=false");
    if (!upnpChosen) args.insert(args.begin(), "--enable-upnp=false");
    args.insert(args.begin(), PELLAGO_CLI_PATH);
    CliResult result;
    result.status = RunCommand(args, &result.output);
    return result;
}

// The engine code of the "ERR: code text" line, 0 when there is none.
inline int ErrorCodeIn(const std::string& output) {
    size_t at = output.find("ERR: ");
    return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + 5);
}

}  // namespace pellago::test
