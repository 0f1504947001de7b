#!/usr/bin/env bash
# Syntax-checks the Windows-only sources with the mingw-w64 cross compiler.
# The COM parts are Qt-free and checked strictly; the Qt glue around them borrows the host's Qt headers,
# which are close enough for a syntax check (their dllimport attributes only warn).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++}"
if ! command -v "$cxx" >/dev/null; then
  echo "check-windows-syntax: $cxx not found (scripts/setup.sh --tests installs it)" >&2
  exit 1
fi
qt="$(qmake -query QT_INSTALL_HEADERS 2>/dev/null || echo /usr/include/x86_64-linux-gnu/qt5)"

com_files=(
  src/modules/cameragrabber/directshowdevices_win.cpp
  src/platform/descriptors_win.cpp
  src/platform/termination_win.cpp
  src/platform/servicemanager_win.cpp
)
qt_files=(
  src/common/logger.cpp
  src/platform/dlldirectory_win.cpp
  src/platform/localsockets_win.cpp
  src/platform/autostartentry_win.cpp
  src/platform/restartregistration_win.cpp
  src/modules/cameragrabber/cameragrabber_win.cpp
)
for f in "${com_files[@]}"; do
  "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -I"$root/src" "$root/$f"
  echo "ok $f"
done
for f in "${qt_files[@]}"; do
  "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -Wno-attributes -I"$root/src" -I"$qt" -I"$qt/QtCore" \
    -I"$qt/QtNetwork" -DQT_NO_CAST_FROM_BYTEARRAY -DQT_USE_QSTRINGBUILDER "$root/$f"
  echo "ok $f"
done
