#!/usr/bin/env bash
# Set-up, build and every test: the command CI runs. ZEK_JOBS caps the cores
# the tests may use (default: all); extra arguments go to ctest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh"
build="${BUILD_DIR:-$root/build}"
cd "$build"
# Most tests wait on simulated peers: ctest gets several slots per core, and
# a test that computes takes a whole core's slots (zek_test_schedule in the
# top CMakeLists.txt).
per_core=$(sed -n 's/^ZEK_TEST_SLOTS_PER_CORE:INTERNAL=//p' CMakeCache.txt)
slots=$(( ${ZEK_JOBS:-$(nproc)} * ${per_core:-1} ))
ctest --output-on-failure --parallel "$slots" "$@"
