#!/usr/bin/env bash
# Installs what is missing, builds ruvex-core (Release) and runs it on the
# example graph with the example plug-in library. Extra arguments are passed on,
# e.g. scripts/run.sh --debug --workers 2.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DRUVEX_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target ruvex-core ruvex_bridge_match

exec "$build/bin/ruvex-core" \
  --json "$root/examples/mimo_pipeline.json" \
  --dylib "$build/plugins/libruvex_bridge_match.so" \
  --inits "$@"
