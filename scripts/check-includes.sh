#!/usr/bin/env bash
# Keeps the layers apart at the source level, beside what CMake enforces with the link lines:
# the GUI reaches the client only through the replicas and the image channel, modules never reach up into
# the client controller, the client controller never reaches the GUI, and the shared code below both reaches
# neither.
set -euo pipefail
cd "$(dirname "$0")/.."

failed=0
# check <folder> <what may not be included, as an extended regular expression> <why>
check() {
  local folder=$1 pattern=$2 why=$3 hits
  [ -d "$folder" ] || return 0
  hits=$(grep -rnE --include='*.h' --include='*.cpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($pattern)" "$folder" || true)
  if [ -n "$hits" ]; then
    echo "$hits"
    echo "check-includes: $why" >&2
    failed=1
  fi
}

check src/gui 'core/|modules/|remote/|app/|rep_[a-z]+_source\.h' \
  "the GUI may include only common/, platform/, gui/ and the generated replicas"
check src/modules 'core/|gui/|app/' "modules may not include the client controller or the GUI"
check src/common 'core/|modules/|gui/|remote/|app/' "common code may not include the layers above it"
check src/platform 'common/|core/|modules/|gui/|remote/|app/' "platform code may not include the layers above it"
check src/core 'gui/|app/' "the client controller and its source classes may not include the GUI or start-up"

# remote/ holds only the interface definitions both sides are generated from; the source classes are the core's.
code=$(find src/remote -name '*.h' -o -name '*.cpp')
if [ -n "$code" ]; then
  echo "$code"
  echo "check-includes: src/remote holds only .rep interfaces; source classes belong in src/core/remote" >&2
  failed=1
fi

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "check-includes: ok"
