#!/usr/bin/env bash
# Installs what is missing, builds ruvex-core (Release) and streams the example
# graph through it: 5000 frames, 8 slots in flight, with the text timing report
# and the JSON performance report. Prints where the reports are and the frames
# per second. Extra arguments are added to the command line, e.g.
# scripts/run.sh --custom (options given here must not be given twice).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DRUVEX_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target ruvex-core ruvex_bridge_match

frames=5000
out="$build/run"
mkdir -p "$out"
start=$(date +%s%N)
"$build/bin/ruvex-core" \
  --json "$root/examples/mimo_pipeline.json" \
  --dylib "$build/plugins/libruvex_bridge_match.so" \
  --max-frames "$frames" --slots 8 --workers 4 \
  --timing "$out/timing.txt" --report "$out/report.json" \
  --output "$out/run.log" "$@"
end=$(date +%s%N)

echo "log:                     $out/run.log"
echo "text timing report:      $out/timing.txt"
echo "JSON performance report: $out/report.json"
awk -v f="$frames" -v ns="$((end - start))" \
  'BEGIN { printf "%d frames in %.3f s: %.0f frames/s (the whole process, start-up included)\n", f, ns / 1e9, f / (ns / 1e9) }'
