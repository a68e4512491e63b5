#!/usr/bin/env bash
# Configures and builds the whole tree (set-up first). BUILD_DIR picks the
# build folder (default: build); extra arguments go to `cmake --build`.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
build="${BUILD_DIR:-$root/build}"
# ament and rosidl need Debian's python3, not a pyenv shim that may come first.
export PYENV_VERSION=system
# ccache: hits across clones and build folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# ZEK_JOBS caps the parallel compile jobs (several builds sharing one machine).
jobs="${ZEK_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel "$jobs" "$@"
