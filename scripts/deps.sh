#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian, as root).
# A no-op when everything is there; 'apt-get update' runs only when something is missing.
set -euo pipefail

# libtbb-dev: the peer of the benchmarks (never linked into the product).
# clang and its runtime libraries: the second compiler and the fuzz targets.
packages=(g++ cmake ninja-build pkg-config libfmt-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev libtbb-dev
          libpython3-dev clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
