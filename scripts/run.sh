#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Kestrelon and runs it with a data path of its own
# (build/run/ by default; KESTRELON_RUN_DIR chooses another, --fresh empties it first), against the
# development server on this machine, with the simulated scene as the camera of a fresh data path.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh --run

cmake --preset dev >/dev/null
# Only what running needs; the test command builds the tests, benchmarks and library variants.
cmake --build --preset dev --target kestrelon analytics_shared analytics_models kestrelon-devserver

run_dir=${KESTRELON_RUN_DIR:-$root/build/run}
if [ "${1:-}" = "--fresh" ]; then rm -rf "$run_dir"; shift; fi
mkdir -p "$run_dir/data" "$run_dir/config" "$run_dir/tmp" "$run_dir/runtime"
chmod 700 "$run_dir/runtime"
# A configuration folder of its own, so that trying the program (its autostart entry) leaves the desktop alone.
export XDG_DATA_HOME=$run_dir/data XDG_CONFIG_HOME=$run_dir/config TMPDIR=$run_dir/tmp XDG_RUNTIME_DIR=$run_dir/runtime
export KESTRELON_LOG=${KESTRELON_LOG:-I}
data_path=$XDG_DATA_HOME/Kestrelon

# The program finds the analytics library in its library directory, and the library its vision module (real
# cameras and streams) beside itself.
mkdir -p "$data_path/lib"
for file in libanalytics_shared.so libanalytics_vision.so; do
  if [ -f "build/dev/lib/$file" ]; then
    cp -f "build/dev/lib/$file" "$data_path/lib/"
  fi
done
# Its face networks, where an update archive's data/ puts them.
if [ -d build/dev/data/models ]; then
  mkdir -p "$data_path/data/models"
  cp -Rf build/dev/data/models/. "$data_path/data/models/"
fi

# Without a display the windows go to a virtual one (Xvfb) that screenshots can look at.
xvfb_pid=
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if command -v Xvfb >/dev/null; then
    for n in $(seq 50 89); do
      [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
      Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$run_dir/xvfb.out" 2>&1 &
      xvfb_pid=$!
      for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      export DISPLAY=":$n"
      break
    done
  fi
  if [ -z "${DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
fi

# A fresh data path gets the simulated scene as its camera.
if [ ! -f "$data_path/kestrelon.conf" ]; then
  cat > "$data_path/kestrelon.conf" <<'CONF'
[General]
jsonSettings="{\"AnalyticsConfig\":{\"CameraType\":4,\"StreamUrl\":\"sim://persons=3&seed=7\"}}"
CONF
fi

# The development server plays the cloud on this machine, on the ports the program is built for.
server_host=127.0.0.1 server_port=20002 portal_port=${KESTRELON_PORTAL_PORT:-8090}
if [ -n "${KESTRELON_SERVER:-}" ]; then server_port=${KESTRELON_SERVER##*:}; fi
server_out=$run_dir/devserver.out
build/dev/bin/kestrelon-devserver --listen "$server_host" --ws-port "$server_port" --http-port "$portal_port" \
  --data-dir "$run_dir/devserver" >"$server_out" 2>&1 &
server_pid=$!
program_pid=
cleanup() {
  if [ -n "$program_pid" ]; then kill "$program_pid" 2>/dev/null || true; fi
  kill "$server_pid" 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
for _ in $(seq 100); do
  if grep -q '^kestrelon-devserver ready' "$server_out"; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then cat "$server_out" >&2; echo "The development server did not start" >&2; exit 1; fi
  sleep 0.1
done
export KESTRELON_SERVER=$server_host:$server_port

# The archive of this build's library where the program looks before the server names another, signed with
# the development key the dev build trusts.
if [ -f build/signing/dev-key.pem ] && [ -f build/dev/lib/libanalytics_shared.so ]; then
  bash scripts/pack-library.sh --library build/dev/lib/libanalytics_shared.so --sign build/signing/dev-key.pem \
    --version 1.10.0 --output "$run_dir/devserver/downloads/libanalytics/analytics_common_1.10.0.zip" >/dev/null
fi

echo "Data path: $data_path (log: $data_path/kestrelon.log, console: $run_dir/kestrelon.out)"
echo "Development server: ws://$server_host:$server_port (log: $server_out)"
echo "Portal: http://$server_host:$portal_port/ (library downloads also over https on port 8443)"
if [ -n "$xvfb_pid" ]; then
  echo "No display: the windows are on the virtual display $DISPLAY. Look at them with"
  echo "  import -display $DISPLAY -window root $run_dir/screen.png   (then open screen.png)"
fi

build/dev/bin/kestrelon "$@" >"$run_dir/kestrelon.out" 2>&1 &
program_pid=$!

# The PIN appears once the program has reached the server and asked to be registered.
stored() { tr -d '\\' <"$data_path/kestrelon.conf" 2>/dev/null | sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }
for _ in $(seq 300); do
  if [ -n "$(stored AnalyticsKey)" ]; then echo "Registered device: $(stored DeviceName) (PIN $(stored PIN))"; break; fi
  if [ -n "$(stored PIN)" ]; then
    echo "PIN: $(stored PIN) -- approve it in the portal, or:"
    echo "  curl -X POST -d '{\"pin\": \"$(stored PIN)\"}' http://$server_host:$portal_port/api/pins"
    break
  fi
  if ! kill -0 "$program_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
echo "Local API: http://127.0.0.1:8081/getStatus?format=json  http://127.0.0.1:8081/getPersons?format=json"
if [ -n "$xvfb_pid" ] && command -v import >/dev/null; then
  sleep 1
  import -display "$DISPLAY" -window root "$run_dir/screen.png" 2>/dev/null && echo "Screenshot of the windows: $run_dir/screen.png"
fi

# A restart is a new, detached process: follow it through the lock file until the program really ends.
wait "$program_pid" || true
while true; do
  sleep 1
  program_pid=$(head -n 1 "$TMPDIR/kestrelon_service.lock" 2>/dev/null || true)
  if [ -z "$program_pid" ] || ! kill -0 "$program_pid" 2>/dev/null; then program_pid=; break; fi
  while kill -0 "$program_pid" 2>/dev/null; do sleep 1; done
done
