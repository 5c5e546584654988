#!/usr/bin/env bash
# Builds the Zarmo scanner and parser with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, and fuzzes them for a bounded time.
# Arguments: work dir, seed corpus dir, include dirs (';'-separated), then
# the sources to compile.
set -euo pipefail
work="$1"; seeds="$2"; includes="$3"; shift 3

cxx="$(command -v clang++-14 || true)"
if [[ -z "$cxx" ]]; then
  echo "zarmo fuzz: clang++-14 not found (install clang-14 and libclang-rt-14-dev)" >&2
  exit 1
fi

mkdir -p "$work"
rm -rf "$work/corpus"
mkdir -p "$work/corpus"
incflags=()
IFS=';' read -ra dirs <<< "$includes"
for d in "${dirs[@]}"; do incflags+=("-I$d"); done

"$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Wall -Wno-unused-function -Wno-unneeded-internal-declaration \
  -DBOOST_ALL_NO_LIB "${incflags[@]}" "$@" -o "$work/zarmo_fuzz"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# New inputs go to the scratch corpus; the shipped seeds are only read.
"$work/zarmo_fuzz" -max_total_time="${ZARMO_FUZZ_SECONDS:-20}" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
