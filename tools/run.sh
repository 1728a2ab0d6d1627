#!/usr/bin/env bash
# Builds Pellago optimised (build/) and starts the desktop program with the
# arguments given: a URL, a magnet link or a .torrent path (or nothing).
# pellago-cli, the command-line front end, is built beside it
# (build/tools/pellago-cli --help).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_TESTS=OFF -DPELLAGO_GUI=ON >/dev/null
ninja -C build pellago pellago-cli >/dev/null
exec build/src/app/ui/pellago "$@"
