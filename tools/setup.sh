#!/usr/bin/env bash
# Installs the Debian packages Pellago needs, only those missing.
#   tools/setup.sh build   compiler, CMake, Ninja and the libraries
#   tools/setup.sh test    the above plus GoogleTest, clang (fuzzers) and the
#                          real servers and peers the tests start on loopback
# As root it runs apt-get; otherwise it prints the install line and fails.
set -euo pipefail

build_pkgs=(g++ cmake ninja-build ccache pkg-config libssl-dev zlib1g-dev
  libboost-serialization-dev libboost-filesystem-dev libboost-thread-dev
  nlohmann-json3-dev libminiupnpc-dev libxml2-dev qt6-base-dev libqt6svg6 qt6-multimedia-dev)
test_pkgs=(libgtest-dev clang libclang-rt-14-dev nginx lighttpd openssl curl aria2 procps
  python3-pyftpdlib dante-server tinyproxy opentracker mktorrent python3-libtorrent
  xvfb xauth xdotool dbus dbus-bin python3-dbusmock fonts-dejavu-core ffmpeg
  chromium chromium-driver xdg-utils
  iproute2 nftables miniupnpd-nftables miniupnpc ethtool)

want=("${build_pkgs[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${test_pkgs[@]}") ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac

missing=()
for pkg in "${want[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

line="apt-get install -y --no-install-recommends ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "Pellago needs these Debian packages. Install them as root with:" >&2
  echo "  sudo apt-get update && sudo $line" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Debian starts an installed nginx on port 80; the tests run their own.
$line >/dev/null
