#!/usr/bin/env bash
# Builds the node-properties tests with ThreadSanitizer in a build tree of
# their own and runs the concurrency tests there.
# Arguments: source root, work dir, C++ compiler, test filter.
set -euo pipefail
src="$1"; work="$2"; cxx="$3"; filter="$4"

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
# Unoptimised with line tables only, as the main test build: the build is the
# cost here, the few concurrency tests run briefly, and reports keep file:line.
cmake -S "$src" -B "$work" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DVQ_TSAN=ON -DVQ_SANITIZE=OFF -DVQ_BUILD_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build "$work" -j 2 --target vq_nodes_common_tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
"$work/tests/nodes/common/vq_nodes_common_tests" --gtest_filter="$filter"
