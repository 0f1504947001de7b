#!/usr/bin/env bash
# Puts the face-analysis networks the library reads into a cache folder outside the repository (default
# $XDG_CACHE_HOME/kestrelon/face-api-1.7.15, printed on success). They come from one pinned npm package,
# fetched with `npm pack` and checked against the checksum below before anything is unpacked. The build copies
# them from there; nothing is fetched when the program runs. A second run finds the files and does nothing.
#   fetch-face-models.sh [cache folder]
set -euo pipefail

package="@vladmandic/face-api@1.7.15"
sha256="0d77fffeef362ef9c0939cf6c567f3a2e8e177f114fa257a3270cbd2e509b031"
models=(tiny_face_detector_model age_gender_model face_expression_model)
# The package's own JavaScript and sample pictures: the reference the tests check our networks against.
reference=(dist/face-api.node-wasm.js demo/sample1.jpg demo/sample2.jpg demo/sample3.jpg demo/sample4.jpg
           demo/sample5.jpg demo/sample6.jpg)

dest=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrelon/face-api-1.7.15}

wanted=(LICENSE "${reference[@]}")
for m in "${models[@]}"; do wanted+=("model/$m-weights_manifest.json" "model/$m.bin"); done

complete=1
for f in "${wanted[@]}"; do [ -s "$dest/$f" ] || complete=0; done
if [ "$complete" = 1 ]; then echo "$dest"; exit 0; fi

command -v npm >/dev/null || { echo "npm is missing: scripts/setup.sh installs it" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$package" >/dev/null)
tarball=$(ls "$work"/*.tgz)
echo "$sha256  $tarball" | sha256sum --check --quiet - || {
  echo "$package does not match its pinned checksum: not used" >&2
  exit 1
}
tar -xzf "$tarball" -C "$work" "${wanted[@]/#/package/}"
# Filled beside the destination and renamed, so an interrupted run never leaves a half-filled cache.
mkdir -p "$(dirname "$dest")"
stage=$(mktemp -d "$dest.XXXXXX")
cp -R "$work/package/." "$stage/"
chmod 755 "$stage"
rm -rf "$dest"
mv "$stage" "$dest"
echo "$dest"
