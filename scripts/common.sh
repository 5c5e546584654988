# Shared by the run-* scripts: ccache settings so that a fresh clone in
# another folder reuses the cache, and the job count.
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$repo"
export CCACHE_NOHASHDIR=true
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vqLV64-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export CCACHE_COMPILERCHECK=content
jobs="${VQ_JOBS:-$(nproc)}"

now() { date +%s; }

# The test build: unoptimised code with line tables only (most of the build
# time is code generation, and the sanitizer reports still name file and
# line), AddressSanitizer and UndefinedBehaviorSanitizer, the tests on, and
# every compiler warning an error.
test_build="${VQ_TEST_BUILD_DIR:-$repo/build/test}"
configure_test_build() {
  cmake -S "$repo" -B "$test_build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DVQ_SANITIZE=ON -DVQ_BUILD_TESTS=ON -DVQ_WARNINGS_AS_ERRORS=ON >/dev/null
}
