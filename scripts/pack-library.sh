#!/usr/bin/env bash
# Packs an analytics library into an update archive in the layout the client installs:
#   data/<...>        the library's data files (from --data; a build's data/ folder holds the library's face
#                     networks in models/, so `--data build/ci/data` brings them along)
#   linux_x64/<...>   the library file with the vision module beside it, or everything in the library folder
#                     (from --library)
# With --sign KEYFILE --version VERSION it also signs the archive for that version (scripts/sign-library.sh).
# Publish it through the development server by copying it below its downloads folder and announcing it:
#   curl -X PUT -d '{"version":"1.11.0","url":"http://127.0.0.1:8090/downloads/<name>.zip"}' \
#        http://127.0.0.1:8090/api/library
set -euo pipefail

usage() {
  echo "usage: $0 --library <file or folder> [--data <folder>] [--prefix linux_x64]" \
    "[--sign <private key.pem> --version <version>] --output <archive.zip>" >&2
  exit 2
}

library="" data="" output="" prefix="linux_x64" key="" version=""
while [ $# -gt 0 ]; do
  case "$1" in
    --library) library="${2:-}"; shift 2 ;;
    --data) data="${2:-}"; shift 2 ;;
    --prefix) prefix="${2:-}"; shift 2 ;;
    --output) output="${2:-}"; shift 2 ;;
    --sign) key="${2:-}"; shift 2 ;;
    --version) version="${2:-}"; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$library" ] && [ -n "$output" ] || usage
[ -z "$key" ] || [ -n "$version" ] || { echo "--sign needs --version" >&2; exit 2; }
[ -e "$library" ] || { echo "no such library: $library" >&2; exit 1; }
[ -z "$data" ] || [ -d "$data" ] || { echo "no such data folder: $data" >&2; exit 1; }
case "$prefix" in */* | . | .. | "") echo "bad prefix: $prefix" >&2; exit 2 ;; esac

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$prefix" "$stage/data"
# -L: the archive holds files, never links, which the installer refuses.
if [ -d "$library" ]; then
  cp -RL "$library/." "$stage/$prefix/"
else
  cp -L "$library" "$stage/$prefix/"
  module="$(dirname "$library")/libanalytics_vision.so"
  if [ -f "$module" ]; then cp -L "$module" "$stage/$prefix/"; fi
fi
if [ -n "$data" ]; then cp -RL "$data/." "$stage/data/"; fi

archive="$(realpath -m "$output")"
mkdir -p "$(dirname "$archive")"
rm -f "$archive"
# A temporary name first, so a half-written archive is never published under the real one.
(cd "$stage" && zip -q -r -X "$archive.part" data "$prefix")
if [ -n "$key" ]; then
  bash "$(dirname "$0")/sign-library.sh" --key "$key" --version "$version" "$archive.part"
fi
mv "$archive.part" "$archive"
echo "$archive"
