#!/usr/bin/env bash
# Builds the session-value decoders with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, and fuzzes them for a bounded time.
# Arguments: work dir, seed corpus dir, include dirs (';'-separated), link
# flags (';'-separated), then the sources to compile.
set -euo pipefail
work="$1"; seeds="$2"; includes="$3"; links="$4"; shift 4

cxx="$(command -v clang++-14 || true)"
if [[ -z "$cxx" ]]; then
  echo "session fuzz: clang++-14 not found (install clang-14 and libclang-rt-14-dev)" >&2
  exit 1
fi

mkdir -p "$work"
rm -rf "$work/corpus"
mkdir -p "$work/corpus"
incflags=()
IFS=';' read -ra dirs <<< "$includes"
for d in "${dirs[@]}"; do incflags+=("-I$d"); done
IFS=';' read -ra linkflags <<< "$links"

"$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Wall -Wno-unused-function -include "$(dirname "$0")/SourceLocationShim.hpp" -DBOOST_ALL_NO_LIB -DVQ_SOURCE_ROOT=\"/\" -DVQ_BUILD_DIR=\"/\" \
  "${incflags[@]}" "$@" "${linkflags[@]}" -o "$work/session_fuzz"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$work/session_fuzz" -max_total_time="${SESSION_FUZZ_SECONDS:-20}" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
