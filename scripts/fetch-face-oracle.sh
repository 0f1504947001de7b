#!/usr/bin/env bash
# Installs the reference the face-network tests compare against: TensorFlow.js and its WebAssembly backend,
# pinned by tests/oracle/package-lock.json, into a cache folder outside the repository (default
# $XDG_CACHE_HOME/kestrelon/face-oracle, printed on success). Nothing there is a native build: npm only
# unpacks registry packages. A second run with the same lock file does nothing.
#   fetch-face-oracle.sh [cache folder]
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../tests/oracle" && pwd)
dest=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrelon/face-oracle}

if [ -d "$dest/node_modules/@tensorflow/tfjs-backend-wasm" ] && cmp -s "$source_dir/package-lock.json" "$dest/package-lock.json"; then
  echo "$dest"
  exit 0
fi
command -v npm >/dev/null || { echo "npm is missing: scripts/setup.sh installs it" >&2; exit 1; }
mkdir -p "$(dirname "$dest")"
stage=$(mktemp -d "$dest.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$stage/"
(cd "$stage" && npm ci --ignore-scripts --no-audit --no-fund --silent)
chmod 755 "$stage"
rm -rf "$dest"
mv "$stage" "$dest"
trap - EXIT
echo "$dest"
