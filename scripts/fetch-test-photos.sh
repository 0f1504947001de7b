#!/usr/bin/env bash
# Puts the photographs the face tests use into DEST (default build/test-photos): pictures of people and
# pictures without anybody, taken from Debian packages that ship them as example data. The packages are
# downloaded and unpacked, never installed; a second run finds the files and does nothing.
set -euo pipefail

dest=${1:-build/test-photos}
photos=(face_swapped.jpg facereg.jpg basketball1.png messi5.jpg fruits.jpg building.jpg home.jpg
        astronaut.png camera.png coffee.png rocket.jpg)

complete=1
for f in "${photos[@]}"; do [ -s "$dest/$f" ] || complete=0; done
[ "$complete" = 1 ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dest"
cd "$work"
# apt-get download only reads the package lists; it needs no lock and installs nothing.
if ! apt-get download opencv-doc python3-skimage >/dev/null 2>&1; then
  # A fresh machine may not have read the package lists yet.
  [ "$(id -u)" -eq 0 ] && apt-get update -qq >/dev/null 2>&1 || true
  apt-get download opencv-doc python3-skimage >/dev/null 2>&1 || {
    echo "could not download opencv-doc and python3-skimage" >&2
    exit 1
  }
fi
for deb in *.deb; do dpkg-deb -x "$deb" unpacked; done
cd - >/dev/null
for f in face_swapped.jpg facereg.jpg; do
  cp "$work/unpacked/usr/share/doc/opencv-doc/opencv4/html/$f" "$dest/"
done
for f in basketball1.png messi5.jpg fruits.jpg building.jpg home.jpg; do
  cp "$work/unpacked/usr/share/doc/opencv-doc/examples/data/$f" "$dest/"
done
for f in astronaut.png camera.png coffee.png rocket.jpg; do
  cp "$work/unpacked/usr/lib/python3/dist-packages/skimage/data/$f" "$dest/"
done
