#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for SECONDS
# (default 60), QEN_FUZZ_JOBS at a time (default: half the cores), over a
# corpus that starts from the seeds the program's own writers make. Starts
# no harness after a finding, and prints each finding's reproducer path.
#   scripts/fuzz.sh [SECONDS] [HARNESS...]
# QEN_FUZZ_SEED fixes libFuzzer's random seed (0, the default, picks one).
# The corpus grows in build/fuzz/corpus/<harness>; findings land in
# build/fuzz/findings/<harness>/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
shift || true
"$root/scripts/setup.sh"
dir="$root/build/fuzz"
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEN_FUZZ=ON >&2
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
parallel=${QEN_FUZZ_JOBS:-$(((cores + 1) / 2))}
# One harness: its corpus, findings and log are its own, so harnesses can
# run side by side; its exit status tells whether it found a fault.
run_one() {
  local h=$1
  local corpus="$dir/corpus/$h" findings="$dir/findings/$h"
  mkdir -p "$corpus" "$findings" "$dir/seeds/$h"
  # No input of at most 64 KB may take more than 1 s or 256 MB.
  "$dir/fuzz/$h" "$corpus" "$dir/seeds/$h" -max_total_time="$seconds" -max_len=65536 -timeout=1 \
    -rss_limit_mb=256 -malloc_limit_mb=256 -seed="${QEN_FUZZ_SEED:-0}" -artifact_prefix="$findings/" \
    -print_final_stats=1 >"$dir/findings/$h.log" 2>&1
}
mkdir -p "$dir/findings"
rm -f "$dir/findings"/*.status
running=0
for h in "${harnesses[@]}"; do
  # A finding in a harness that has ended stops the start of further ones.
  if grep -qx 1 "$dir/findings"/*.status 2>/dev/null; then break; fi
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
    echo "fuzz: $h found a fault; reproducer: ${reproducer:-(none written)}; log: $log" >&2
  fi
  rm -f "$dir/findings/$h.status"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
