#!/usr/bin/env bash
# Installs everything the build and the tests need from Debian's archive,
# then fetches the ONNX Runtime header and library into the checkout's cache
# folder (scripts/setup-onnxruntime.sh). Idempotent: packages already present
# are not touched, and nothing is downloaded when everything is in place.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  ffmpeg
  libavcodec-dev libavdevice-dev libavfilter-dev libavformat-dev
  libavutil-dev libswresample-dev libswscale-dev
  libcli11-dev libfmt-dev libtbb-dev
  libcurl4-openssl-dev libssl-dev libzip-dev libglib2.0-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  locales
  clang libclang-rt-14-dev clang-format-14 clang-tidy-14
  python3-onnx python3-numpy
)

# npm fetches the ONNX Runtime package; a machine whose Node.js brings its own
# npm needs no Debian package for it.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# The number-format tests read digit grouping from two real locales; they are
# compiled once per machine into the system's locale archive, so that no test
# run has to build them.
for locale_name in en_US de_DE; do
  if ! locale -a 2>/dev/null | grep -qix "$locale_name.utf-\?8"; then
    echo "Compiling the locale $locale_name.UTF-8" >&2
    "${sudo_cmd[@]}" localedef -c -i "$locale_name" -f UTF-8 "$locale_name.UTF-8" || true
  fi
done

"$root/scripts/setup-onnxruntime.sh"
