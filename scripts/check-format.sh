#!/usr/bin/env bash
# Fails when a source file differs from what clang-format makes of it (scripts/format.sh fixes that).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/format-files.sh | xargs -r clang-format --dry-run --Werror
