#!/usr/bin/env bash
# Installs what is missing, builds when needed and runs qen-cli with the
# given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" >&2
"$root/scripts/build.sh" release >/dev/null
exec "$root/build/release/qen-cli" "$@"
