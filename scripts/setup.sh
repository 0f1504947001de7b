#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Fast when everything is already there: apt is only called for what is missing.
set -euo pipefail

runtime_pkgs=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev qtbase5-dev-tools libqt5remoteobjects5-dev libqt5remoteobjects5-bin
  qtmultimedia5-dev libqt5websockets5-dev libqt5sql5-sqlite libquazip5-dev libqt5svg5-dev libjpeg-dev fonts-dejavu-core
  libboost-dev libboost-system-dev libssl-dev openssl
  libopencv-dev opencv-data libsystemd-dev libmosquitto-dev
)
test_pkgs=(
  curl xvfb xauth x11-utils xdotool imagemagick nginx wrk libspdlog-dev clang clang-format libclang-rt-14-dev
  g++-mingw-w64-x86-64 chromium zip unzip python3 python3-prometheus-client tinyproxy
  dpkg-dev lintian desktop-file-utils valgrind
  mosquitto mosquitto-clients prometheus
)
# Their packages would start a broker and a Prometheus server; the tests start their own on free ports.
service_pkgs=(mosquitto prometheus)

want=("${runtime_pkgs[@]}")
if [ "${1:-}" = "--tests" ]; then want+=("${test_pkgs[@]}"); fi
# The run command shows the windows on a virtual display, and takes a screenshot of it, where there is no display.
if [ "${1:-}" = "--run" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then want+=(xvfb xauth imagemagick); fi
# The npm client fetches the face networks; a machine whose Node did not come from Debian keeps its own.
command -v npm >/dev/null || want+=(nodejs npm)

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  # While installing, services are not started (where no policy says otherwise already).
  policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee $policy >/dev/null
    $sudo_cmd chmod 755 $policy
  fi
  status=0
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  if [ -n "$policy" ]; then $sudo_cmd rm -f "$policy"; fi
  [ "$status" -eq 0 ] || exit "$status"
  # A service manager that started one anyway stops it; nothing here needs it running.
  for p in "${service_pkgs[@]}"; do
    if printf '%s\n' "${missing[@]}" | grep -qx "$p" && command -v systemctl >/dev/null; then
      $sudo_cmd systemctl disable --now "$p" >/dev/null 2>&1 || true
    fi
  done
fi

# The face networks the build copies next to the library (a cache outside the repository).
bash "$(dirname "$0")/fetch-face-models.sh" >/dev/null
# The package's own JavaScript under Node is the reference the face tests check our networks against.
if [ "${1:-}" = "--tests" ]; then bash "$(dirname "$0")/fetch-face-oracle.sh" >/dev/null; fi
