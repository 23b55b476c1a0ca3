#!/usr/bin/env bash
# Installs what is missing, builds qen-cli when needed (only that target;
# its output is shown only when the build fails) and runs it with the given
# arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/build/release"
if [ ! -x "$dir/qen-cli" ]; then
  echo "Building qen-cli, this takes several minutes the first time ..." >&2
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { "$root/scripts/setup.sh" &&
       { [ -f "$dir/build.ninja" ] ||
         cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; } &&
       cmake --build "$dir" --target qen-cli; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: building qen-cli has failed" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
exec "$dir/qen-cli" "$@"
