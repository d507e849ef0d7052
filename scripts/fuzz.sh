#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with ASan and UBSan) into
# build/fuzz and runs each for SECONDS (default 30), at most
# RUVEX_FUZZ_PARALLEL (default 4) at once:
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# New inputs are kept in build/fuzz/corpus/<target>/ (read back by the next
# run), findings in build/fuzz/artifacts/, logs in build/fuzz/logs/.
# Exits 1 when a target found a crash, sanitizer report, leak, time-out or
# out-of-memory input.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
parallel=${RUVEX_FUZZ_PARALLEL:-4}

# Each target's seed directories (besides its own corpus) and dictionary.
declare -A seeds=(
  [fuzz_graph_reader]="fuzz/corpus/graph tests/fixtures/graphs examples"
  [fuzz_graph_compile]="fuzz/corpus/graph tests/fixtures/graphs examples"
  [fuzz_value_parsers]="fuzz/corpus/value_parsers"
  [fuzz_args]="fuzz/corpus/args"
  [fuzz_packet_admission]="fuzz/corpus/packets"
)
declare -A dicts=(
  [fuzz_graph_reader]=graph [fuzz_graph_compile]=graph [fuzz_value_parsers]=value_parsers [fuzz_args]=args
  [fuzz_packet_admission]=packets
)
declare -A max_len=([fuzz_graph_reader]=16384 [fuzz_graph_compile]=16384 [fuzz_value_parsers]=1024 [fuzz_args]=2048
  [fuzz_packet_admission]=4096)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_graph_reader fuzz_graph_compile fuzz_value_parsers fuzz_args
  fuzz_packet_admission)
for t in "${targets[@]}"; do
  [ -n "${seeds[$t]:-}" ] || { echo "fuzz.sh: unknown target '$t'" >&2; exit 2; }
done
"$root/scripts/deps.sh"

build="$root/build/fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUVEX_WERROR=ON -DRUVEX_FUZZ=ON \
  -DBUILD_TESTING=OFF -DRUVEX_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

mkdir -p "$build/artifacts" "$build/logs"
run_one() {
  local t=$1 corpus="$build/corpus/$1" seed_dirs=()
  mkdir -p "$corpus"
  for d in ${seeds[$t]}; do seed_dirs+=("$root/$d"); done
  # Leaks are checked after every input that allocated more than it freed; UBSan reports end the run.
  UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$t]}" \
    -dict="$root/fuzz/dict/${dicts[$t]}.dict" -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 \
    "$corpus" "${seed_dirs[@]}" >"$build/logs/$t.log" 2>&1
}

declare -A pid_of=() status_of=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    st=0
    wait -n -p done_pid || st=$?
    status_of[$done_pid]=$st
  done
  run_one "$t" &
  pid_of[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
  pid=${pid_of[$t]}
  status=${status_of[$pid]:-}
  if [ -z "$status" ]; then
    status=0
    wait "$pid" || status=$?
  fi
  log="$build/logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  corp=$(grep -o 'corp: [0-9]*/[0-9a-zA-Z]*' "$log" | tail -n 1 || true)
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $t clean: ${execs:-?} inputs, ${rate:-?} exec/s, ${corp:-corp: ?} (${seconds} s)"
  else
    failed=1
    echo "fuzz: $t FOUND A FAULT (status $status); log $log:" >&2
    grep -E '^==[0-9]+==|^SUMMARY|runtime error|^artifact_prefix|Test unit written' "$log" | head -n 20 >&2 || true
  fi
done
exit "$failed"
