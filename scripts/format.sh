#!/usr/bin/env bash
# Formats every project source in place.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/format-files.sh | xargs -r clang-format -i
