#!/usr/bin/env bash
# Configures (once) and builds one build tree.
#   scripts/build.sh release   -> build/release  (optimised)
#   scripts/build.sh asan      -> build/asan     (AddressSanitizer + UBSan)
#   scripts/build.sh tsan      -> build/tsan     (ThreadSanitizer; tests/tsan.supp
#                                                 names the runtime libraries' own races)
#   scripts/build.sh KIND TARGET...               -> only those targets
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-release}
shift || true
targets=()
for target in "$@"; do targets+=(--target "$target"); done
dir="$root/build/$kind"
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DQEN_SANITIZE=ON -DQEN_BUILD_BENCH=OFF) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEN_SANITIZE_THREAD=ON -DQEN_BUILD_BENCH=OFF) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
# A compiler cache keeps the objects of earlier builds, of this checkout and
# of any other on the machine (paths are hashed relative to the checkout), so
# a fresh clone of a tree built before compiles only what changed.
if command -v ccache >/dev/null 2>&1; then
  flags+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
fi
# The media files the tests make are the same for every kind of build.
flags+=(-DQEN_TEST_MEDIA_DIR="$root/build/test-media")
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >&2
fi
cmake --build "$dir" "${targets[@]}" >&2
