#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then runs the whole
# suite again under AddressSanitizer + UndefinedBehaviorSanitizer and the
# concurrency-labelled tests under ThreadSanitizer, builds and tests everything
# with clang, and runs each fuzz target for 30 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"

jobs=$(nproc)
build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUVEX_WERROR=ON -DRUVEX_BENCH=ON
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300)

asan="$root/build/asan"
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUVEX_WERROR=ON -DRUVEX_BENCH=OFF -DRUVEX_SANITIZE=address
cmake --build "$asan" -j "$jobs"
(cd "$asan" && env UBSAN_OPTIONS="print_stacktrace=1" ctest --output-on-failure -j "$jobs" --timeout 300)

tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUVEX_WERROR=ON -DRUVEX_BENCH=OFF -DRUVEX_SANITIZE=thread
cmake --build "$tsan" -j "$jobs"
# TSan needs a fixed address layout on kernels with high mmap entropy.
(cd "$tsan" && setarch "$(uname -m)" -R env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$jobs" --timeout 300 -L concurrency)

# The second compiler: the whole project with clang, warning-free, every test.
clang_build="$root/build/clang"
CC=clang CXX=clang++ cmake -S "$root" -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUVEX_WERROR=ON \
  -DRUVEX_BENCH=ON
cmake --build "$clang_build" -j "$jobs"
(cd "$clang_build" && ctest --output-on-failure -j "$jobs" --timeout 300)

# Each fuzz target for 30 s on its corpus (clang, ASan + UBSan); any finding fails.
"$root/scripts/fuzz.sh" 30
