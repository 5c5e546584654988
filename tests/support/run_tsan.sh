#!/usr/bin/env bash
# Builds one test target with ThreadSanitizer in a build tree of its own (the
# sanitizer cannot be mixed with the main test build's) and runs the tests of
# a filter there.
# Arguments: source root, work dir, C++ compiler, target, binary path below
# the work dir, gtest filter.
set -euo pipefail
src="$1"; work="$2"; cxx="$3"; target="$4"; binary="$5"; filter="$6"

# Two test runs over the same build (scripts/stress-tests) share the tree:
# one builds at a time.
mkdir -p "$work"
exec 9>"$work/.build-lock"
flock 9

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
# Unoptimised with line tables only, as the main test build: the build is
# most of the cost, and reports keep file and line. The tree builds only the
# few targets under test, once, so each library is one unity unit: its
# headers are parsed once instead of once per batch (a cold build of the
# three targets took about a quarter less CPU time than with the main
# build's batches), and edits there are rare.
cmake -S "$src" -B "$work" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DVQ_UNITY_BATCH_SIZE=64 \
  -DVQ_TSAN=ON -DVQ_SANITIZE=OFF -DVQ_BUILD_TESTS=ON -DVQ_WARNINGS_AS_ERRORS=ON "${launcher[@]}" >/dev/null
cmake --build "$work" -j "${VQ_JOBS:-2}" --target "$target"
flock -u 9
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
"$work/$binary" --gtest_filter="$filter"
