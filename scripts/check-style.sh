#!/usr/bin/env bash
# Keeps the house rules: the layout of .clang-format on every C++ file, and
# the naming checks of .clang-tidy on the files that changed.
#   scripts/check-style.sh            layout of all files; naming of the files
#                                     changed since QEN_STYLE_BASE (default: the
#                                     commit before HEAD), plus uncommitted ones
#   scripts/check-style.sh --all      naming of every file as well
#   scripts/check-style.sh --fix      rewrites the layout in place instead
# The naming checks read the compile commands of build/style, a tree that is
# configured, never built.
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

# The naming checks need each file's own compile command; the builds compile
# the tests a few files to a unit, so a tree that is only configured, with
# one unit per file, gives them (it takes seconds and builds nothing). It is
# configured on every run: nothing builds it, so only a new configure sees
# the files added or moved since the last.
database=build/style/compile_commands.json
cmake -S "$root" -B build/style -G Ninja -DQEN_UNITY_TESTS=OFF >/dev/null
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
# Every file that includes one of the changed headers, directly or through
# other headers. A header is named from the checkout's root ("core/...",
# "cli/...") or from the tests' and benchmarks' own roots ("support/...").
includers() {
  local -A seen=()
  local frontier=("${headers[@]}") next file form
  while [ "${#frontier[@]}" -gt 0 ]; do
    next=()
    for file in "${frontier[@]}"; do
      [ -n "${seen[$file]:-}" ] && continue
      seen[$file]=1
      for form in "$file" "${file#tests/}" "${file#bench/}" "${file#fuzz/}"; do
        while IFS= read -r user; do
          case "$user" in
            *.h) next+=("$user") ;;
            *) echo "$user" ;;
          esac
        done < <(git grep --untracked -l -F -e "#include \"$form\"" -- '*.h' '*.cpp' || true)
      done
    done
    frontier=("${next[@]}")
  done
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
      xargs -0 -n 8 -P "$jobs" "$tidy" -p build/style --quiet 2>/dev/null >build/style/tidy.log; then
    grep -E '(warning|error):' build/style/tidy.log | sort -u >&2 || true
    echo "Names against the house rules of .clang-tidy in ${#checked[@]} checked file(s)." >&2
    status=1
  fi
fi
echo "Style: ${#sources[@]} files laid out, ${#checked[@]} checked for names." >&2
exit $status
