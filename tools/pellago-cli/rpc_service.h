#pragma once
// pellago-cli --enable-rpc: a headless service driven over the remote
// control, with a task list of its own, until SIGTERM or SIGINT.
namespace pellago::cli {

// Whether the arguments ask for the service (--enable-rpc anywhere).
bool WantsRpcService(int argc, char** argv);
// Runs the service; the process's exit status.
int RunRpcService(int argc, char** argv);

}  // namespace pellago::cli
