#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for SECONDS
# (default 60), QEN_FUZZ_JOBS at a time (default: half the cores), over a
# corpus that starts from the seeds the program's own writers make. Every
# harness runs, also after another one found a fault, and each finding's
# reproducer path is printed; the last line counts them:
# "N passed, N failed".
#   scripts/fuzz.sh [SECONDS] [HARNESS...]
# QEN_FUZZ_SEED fixes libFuzzer's random seed (0, the default, picks one).
# The corpus grows in build/fuzz/corpus/<harness>; findings land in
# build/fuzz/findings/<harness>/.
#
# Time bounds that hold on a busy machine: an input that runs for more than
# QEN_FUZZ_TIMEOUT seconds (default 30) is a hang, whatever the load. An
# input slower than QEN_FUZZ_SLOW_MS (default 1000) is only a suspect: it
# is replayed on its own three times, and a finding only when even the
# fastest replay takes longer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
shift || true
"$root/scripts/setup.sh"
dir="$root/build/fuzz"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
fi
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEN_FUZZ=ON "${launcher[@]}" >&2
fi
cmake --build "$dir" >&2
rm -rf "$dir/seeds"
"$dir/fuzz/MakeSeeds" "$dir/seeds"

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for f in "$dir"/fuzz/fuzz_*; do harnesses+=("$(basename "$f")"); done
fi
# A small quarantine keeps the memory limit about the input, not about freed blocks.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:allocator_may_return_null=1:quarantine_size_mb=16
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cores=$(nproc 2>/dev/null || echo 2)
# Each harness runs on one thread: half the cores, but two at least.
parallel=${QEN_FUZZ_JOBS:-$((cores > 3 ? (cores + 1) / 2 : 2))}
timeout=${QEN_FUZZ_TIMEOUT:-30}
slow_ms=${QEN_FUZZ_SLOW_MS:-1000}
# The fastest of three runs of one input alone, in ms ("" when it fails).
replay_ms() {
  local h=$1 input=$2 best="" ms
  for _ in 1 2 3; do
    ms=$("$dir/fuzz/$h" "$input" -timeout="$timeout" -rss_limit_mb=256 -malloc_limit_mb=256 2>&1 |
      sed -n 's/^Executed .* in \([0-9]*\) ms$/\1/p' | tail -1) || return 0
    [ -n "$ms" ] || return 0
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}
# One harness: its corpus, findings and log are its own, so harnesses can
# run side by side; its exit status tells whether it found a fault.
run_one() {
  local h=$1
  local corpus="$dir/corpus/$h" findings="$dir/findings/$h"
  mkdir -p "$corpus" "$findings" "$dir/seeds/$h"
  rm -f "$findings"/slow-unit-*
  # No input of at most 64 KB may take more than 256 MB or hang; slow
  # inputs are written as slow-unit-* for the check below.
  "$dir/fuzz/$h" "$corpus" "$dir/seeds/$h" -max_total_time="$seconds" -max_len=65536 \
    -timeout="$timeout" -report_slow_units=$(((slow_ms + 999) / 1000)) -rss_limit_mb=256 \
    -malloc_limit_mb=256 -seed="${QEN_FUZZ_SEED:-0}" -artifact_prefix="$findings/" \
    -print_final_stats=1 >"$dir/findings/$h.log" 2>&1 || return 1
  # The slow-input check: a unit that was slow under the load of the run
  # fails only when it is slow on its own too.
  local unit ms status=0
  for unit in "$findings"/slow-unit-*; do
    [ -e "$unit" ] || continue
    ms=$(replay_ms "$h" "$unit")
    if [ -n "$ms" ] && [ "$ms" -le "$slow_ms" ]; then
      echo "fuzz: slow under load only, replayed in $ms ms: $unit" >>"$dir/findings/$h.log"
      rm -f "$unit"
    else
      echo "fuzz: slow input, replayed in ${ms:-(failed)} ms (bound $slow_ms ms): $unit" \
        >>"$dir/findings/$h.log"
      status=1
    fi
  done
  return $status
}
mkdir -p "$dir/findings"
rm -f "$dir/findings"/*.status
running=0
for h in "${harnesses[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$dir/findings/$h.status"
  (if run_one "$h"; then echo 0; else echo 1; fi >"$dir/findings/$h.status") &
  running=$((running + 1))
done
wait
passed=0
failed=0
for h in "${harnesses[@]}"; do
  [ -f "$dir/findings/$h.status" ] || continue
  log="$dir/findings/$h.log"
  findings="$dir/findings/$h"
  echo "== $h: ${seconds}s ==" >&2
  if [ "$(cat "$dir/findings/$h.status")" = 0 ]; then
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$log" | tail -2 >&2 || true
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    tail -40 "$log" >&2
    reproducer=$(ls -t "$findings"/* 2>/dev/null | head -1 || true)
    if grep -q '^fuzz: slow input' "$log"; then
      reproducer=$(grep '^fuzz: slow input' "$log" | sed 's/.*: //' | tr '\n' ' ')
    fi
    echo "fuzz: $h found a fault; reproducer: ${reproducer:-(none written)}; log: $log" >&2
  fi
  rm -f "$dir/findings/$h.status"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
