#!/usr/bin/env bash
# Builds the whole tree with sanitizers in its own folder and runs every test:
#   scripts/sanitize.sh address   # AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/sanitize.sh thread    # ThreadSanitizer
# Extra arguments go to ctest (for example -R zek_ to run only some tests).
# BUILD_DIR picks the folder (default: build-<kind>); ZEK_JOBS caps the jobs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-}"
case "$kind" in
  address|thread) shift ;;
  *) echo "usage: $0 address|thread [ctest arguments...]" >&2; exit 2 ;;
esac
build="${BUILD_DIR:-$root/build-$kind}"
"$root/scripts/setup.sh"
export PYENV_VERSION=system
# The sanitizer builds stay on g++: its runtimes are the ones the suppressions
# in cmake/sanitizers/ were written against. Only a new folder is told so: a
# compiler named again to an existing one makes CMake throw its cache away and
# the folder is built anew.
compilers=()
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  compilers=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEK_SANITIZE="$kind" "${compilers[@]}"
BUILD_DIR="$build" "$root/scripts/test.sh" "$@"
