#!/usr/bin/env bash
# Builds Pellago optimised (build/) and runs it. Until the desktop window
# exists this runs the command-line front end, pellago-cli, with the
# arguments given (try: tools/run.sh --help).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_TESTS=OFF >/dev/null
ninja -C build pellago-cli >/dev/null
exec build/tools/pellago-cli "$@"
