#!/usr/bin/env bash
# Set-up, build and every test: the command CI runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh"
build="${BUILD_DIR:-$root/build}"
cd "$build"
ctest --output-on-failure --parallel "${ZEK_JOBS:-$(nproc)}" "$@"
