#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: the warnings-as-errors build, then the same
# suite under AddressSanitizer + UndefinedBehaviorSanitizer, then the format and Windows syntax checks.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --tests

export QT_QPA_PLATFORM=offscreen
# Leaks inside system libraries we do not own are suppressed; ours still fail the run.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== build (warnings are errors)"
cmake --preset ci >/dev/null
cmake --build --preset ci
# Socket paths are short on Linux (107 bytes): this run's test folders lie at least 150 characters deep, as
# in a deeply nested clone; the sanitizer run below keeps them in the build folder.
deep=$PWD/build/ci/deep-clone
while [ ${#deep} -lt 150 ]; do deep=$deep/nested-folder-of-a-deep-clone; done
echo "== tests (test folders ${#deep} characters deep)"
KESTRELON_TEST_SANDBOX_ROOT=$deep ctest --preset ci

echo "== build (ASan + UBSan)"
cmake --preset asan >/dev/null
cmake --build --preset asan
echo "== tests under ASan + UBSan"
ctest --preset asan

echo "== format"
bash scripts/check-format.sh
echo "== include layers"
bash scripts/check-includes.sh
if [ -f scripts/check-windows-syntax.sh ]; then
  echo "== Windows sources (mingw-w64 syntax check)"
  bash scripts/check-windows-syntax.sh
fi
echo "All checks passed."
