#!/usr/bin/env bash
# Keeps the house rules: the layout of .clang-format on every C++ file, and
# the naming checks of .clang-tidy on the files that changed.
#   scripts/check-style.sh            layout of all files; naming of the files
#                                     changed since QEN_STYLE_BASE (default: the
#                                     commit before HEAD), plus uncommitted ones
#   scripts/check-style.sh --all      naming of every file as well
#   scripts/check-style.sh --fix      rewrites the layout in place instead
# The naming checks read build/release/compile_commands.json (scripts/build.sh
# release writes it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
mode=${1:-changed}
format=$(command -v clang-format-14 || command -v clang-format)
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
jobs=$(nproc 2>/dev/null || echo 2)
status=0

mapfile -t sources < <(git ls-files '*.h' '*.cpp')
if [ "$mode" = "--fix" ]; then
  printf '%s\0' "${sources[@]}" | xargs -0 -n 32 -P "$jobs" "$format" -i
  exit 0
fi

# Each file whose laid-out form differs from it is named on a line of its own.
mapfile -t misformatted < <(printf '%s\0' "${sources[@]}" |
  xargs -0 -n 32 -P "$jobs" sh -c '"$0" --dry-run "$@" 2>&1 |
    sed -nu "s/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p"' "$format" |
  sort -u)
if [ "${#misformatted[@]}" -gt 0 ]; then
  echo "Files not laid out as .clang-format says (scripts/check-style.sh --fix rewrites them):" >&2
  printf '  %s\n' "${misformatted[@]}" >&2
  status=1
fi

database=build/release/compile_commands.json
if [ ! -f "$database" ]; then
  echo "No $database: build the release tree first (scripts/build.sh release)." >&2
  exit 1
fi
# Only files the release build compiles can be checked; a changed header is
# checked through every source file that includes it, as the build's own
# dependency records tell (and through the source of the same name, for a
# tree not built yet).
mapfile -t compiled < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$database" | sed "s|^$root/||" | sort -u)
if [ "$mode" = "--all" ]; then
  candidates=("${sources[@]}")
else
  base=${QEN_STYLE_BASE:-HEAD~1}
  if ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
    base=$(git hash-object -t tree /dev/null)
  fi
  mapfile -t candidates < <({ git diff --name-only "$base" -- '*.h' '*.cpp'
    git ls-files --others --exclude-standard -- '*.h' '*.cpp'; } | sort -u)
fi
headers=()
for file in "${candidates[@]}"; do
  case "$file" in *.h) [ -f "$file" ] && headers+=("$file") ;; esac
done
# The sources whose objects depend on one of the changed headers. A header
# is recorded as the build found it: below ../../ or a library's include
# root (layers/<folder>/).
includers() {
  [ "${#headers[@]}" -gt 0 ] || return 0
  ninja -C build/release -t deps 2>/dev/null | awk -v list="${headers[*]}" '
    BEGIN { n = split(list, h, " "); for (i = 1; i <= n; i++) wanted[h[i]] = 1 }
    /^[^ ].*: #deps/ { object = $1; sub(/:$/, "", object); next }
    /^    / {
      p = $1; sub(/^(\.\.\/)+/, "", p); sub(/^layers\/[a-z]+\//, "", p)
      if (p in wanted) {
        source = object; sub(/^CMakeFiles\/[^\/]*\.dir\//, "", source); sub(/\.o$/, "", source)
        print source
      }
    }'
}
mapfile -t checked < <({ for file in "${candidates[@]}"; do
      [ -f "$file" ] || continue
      case "$file" in
        *.h) echo "${file%.h}.cpp" ;;
        *) echo "$file" ;;
      esac
    done
    includers; } | sort -u | comm -12 - <(printf '%s\n' "${compiled[@]}"))
if [ "${#checked[@]}" -gt 0 ]; then
  if ! printf '%s\0' "${checked[@]}" |
      xargs -0 -n 8 -P "$jobs" "$tidy" -p build/release --quiet 2>/dev/null >build/release/tidy.log; then
    grep -E '(warning|error):' build/release/tidy.log | sort -u >&2 || true
    echo "Names against the house rules of .clang-tidy in ${#checked[@]} checked file(s)." >&2
    status=1
  fi
fi
echo "Style: ${#sources[@]} files laid out, ${#checked[@]} checked for names." >&2
exit $status
