#!/usr/bin/env bash
# Fetches what the AI embedder needs to build and to be tested, into the
# checkout's own cache folder (.cache/onnxruntime, git-ignored), never into
# the system:
#   include/onnxruntime_c_api.h   the C API header, from Debian 13's
#                                 libonnxruntime-dev (unpacked, not installed)
#   lib/libonnxruntime.so.1       the ONNX Runtime 1.23.2 library, from the
#                                 npm package onnxruntime-node@1.23.2
# The header is verified by apt against the signed archive index, the npm
# package against the SHA-256 digest below. Idempotent: nothing is fetched
# when both files are in place. The program itself never uses these files:
# it loads the runtime from its AI folder.
#
#   scripts/setup-onnxruntime.sh [DEST]   (default: <checkout>/.cache/onnxruntime)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest=${1:-"$root/.cache/onnxruntime"}

readonly kOrtVersion=1.23.2
readonly kNpmPackage="onnxruntime-node@$kOrtVersion"
readonly kNpmTarballSha256=fe70e8de46560c57c2dfb7170770da32dbb21684504a5c904346c44a56e154f2
readonly kLibraryMember=package/bin/napi-v6/linux/x64/libonnxruntime.so.1
readonly kDebianArchive=http://deb.debian.org/debian
readonly kDebianSuite=trixie
readonly kKeyring=/usr/share/keyrings/debian-archive-keyring.gpg

header="$dest/include/onnxruntime_c_api.h"
library="$dest/lib/libonnxruntime.so.1"

if [ -s "$header" ] && [ -s "$library" ]; then
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qen-ort-setup.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$dest/include" "$dest/lib"

fetch_header() {
  # A private apt state: the system's sources, lists and cache stay as they are.
  local apt="$work/apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/deb"
  echo "deb [signed-by=$kKeyring] $kDebianArchive $kDebianSuite main" >"$apt/sources.list"
  local options=(
    -o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
    -o "APT::Sandbox::User=root" -o "Acquire::Languages=none" -o "Debug::NoLocking=1"
  )
  echo "Fetching the ONNX Runtime C API header (libonnxruntime-dev, Debian $kDebianSuite)" >&2
  apt-get -qq "${options[@]}" update >&2
  (cd "$apt/deb" && apt-get -qq "${options[@]}" download libonnxruntime-dev >&2)
  local deb
  deb=$(find "$apt/deb" -maxdepth 1 -name 'libonnxruntime-dev_*.deb' | head -n 1)
  [ -n "$deb" ] || { echo "libonnxruntime-dev could not be downloaded" >&2; return 1; }
  dpkg-deb -x "$deb" "$work/dev"
  local found="$work/dev/usr/include/onnxruntime/onnxruntime_c_api.h"
  [ -f "$found" ] || { echo "$deb holds no onnxruntime_c_api.h" >&2; return 1; }
  cp "$found" "$header.part"
  mv "$header.part" "$header"
}

fetch_library() {
  echo "Fetching $kNpmPackage (about 100 MB) from the npm registry" >&2
  (cd "$work" && npm pack "$kNpmPackage" --ignore-scripts --silent \
     --pack-destination "$work" --cache "$work/npm-cache" >/dev/null)
  local tarball="$work/onnxruntime-node-$kOrtVersion.tgz"
  [ -f "$tarball" ] || { echo "npm pack gave no $tarball" >&2; return 1; }
  local digest
  digest=$(sha256sum "$tarball" | cut -d' ' -f1)
  if [ "$digest" != "$kNpmTarballSha256" ]; then
    echo "$kNpmPackage: SHA-256 $digest, expected $kNpmTarballSha256; not used" >&2
    return 1
  fi
  mkdir -p "$work/npm"
  tar -xzf "$tarball" -C "$work/npm" --no-same-owner --no-same-permissions "$kLibraryMember"
  local found="$work/npm/$kLibraryMember"
  [ -f "$found" ] && [ ! -L "$found" ] || { echo "$tarball holds no $kLibraryMember" >&2; return 1; }
  cp "$found" "$library.part"
  chmod 0644 "$library.part"
  mv "$library.part" "$library"
}

[ -s "$header" ] || fetch_header
[ -s "$library" ] || fetch_library
