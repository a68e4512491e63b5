#!/usr/bin/env bash
# Set-up, build, then run the main job.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh"
build="${BUILD_DIR:-$root/build}"
if [ -x "$build/bin/zek_demo" ]; then
  exec "$build/bin/zek_demo" "$@"
fi
echo "run_demo: nothing to run yet" >&2
exit 1
