#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: in the
# optimised build and under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc 2>/dev/null || echo 2)
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
for kind in release asan; do
  echo "== $kind build ==" >&2
  "$root/scripts/build.sh" "$kind"
  echo "== $kind tests ==" >&2
  if ! ctest --test-dir "$root/build/$kind" --output-on-failure -j "$jobs" --timeout 300; then
    status=1
  fi
done
exit $status
