#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Kestrelon and runs it with a data path of its own
# (build/run/ by default; KESTRELON_RUN_DIR chooses another, --fresh empties it first).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

cmake --preset dev >/dev/null
cmake --build --preset dev

run_dir=${KESTRELON_RUN_DIR:-$root/build/run}
if [ "${1:-}" = "--fresh" ]; then rm -rf "$run_dir"; fi
mkdir -p "$run_dir/data" "$run_dir/tmp" "$run_dir/runtime"
chmod 700 "$run_dir/runtime"
export XDG_DATA_HOME=$run_dir/data TMPDIR=$run_dir/tmp XDG_RUNTIME_DIR=$run_dir/runtime
export KESTRELON_LOG=${KESTRELON_LOG:-I}
data_path=$XDG_DATA_HOME/Kestrelon

# The program finds the analytics library in its library directory.
mkdir -p "$data_path/lib"
if [ -f build/dev/lib/libanalytics_shared.so ]; then
  cp -f build/dev/lib/libanalytics_shared.so "$data_path/lib/"
fi

# Without a display the windows are drawn off screen.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi

echo "Data path: $data_path (log: $data_path/kestrelon.log)"
exec build/dev/bin/kestrelon
