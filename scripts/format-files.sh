#!/usr/bin/env bash
# Lists the project's own C and C++ sources (tracked and new), one per line.
cd "$(dirname "$0")/.."
git ls-files -co --exclude-standard -- '*.cpp' '*.h' '*.c' | grep -v -E '^(build|\.cache)/' | while read -r f; do
  [ -f "$f" ] && echo "$f"
done
