#!/usr/bin/env bash
# Builds a libFuzzer target with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and fuzzes it for a bounded time.
# Arguments: work dir, seed corpus dir, include dirs (';'-separated), link
# flags (';'-separated), then the sources to compile (the fuzz entry first).
# FUZZ_SECONDS sets the time (default 20 s), FUZZ_MAX_LEN the largest input
# (default 4096 bytes).
set -euo pipefail
work="$1"; seeds="$2"; includes="$3"; links="$4"; shift 4

cxx="$(command -v clang++-14 || true)"
if [[ -z "$cxx" ]]; then
  echo "fuzz: clang++-14 not found (install clang-14 and libclang-rt-14-dev)" >&2
  exit 1
fi

# Each run works in a folder of its own below the work dir, so that two test
# runs over the same build do not share objects or corpus; it is removed
# when the run passes and kept, with its artifacts, when it fails.
mkdir -p "$work"
work="$(mktemp -d "$work/run.XXXXXX")"
mkdir -p "$work/corpus"
incflags=()
IFS=';' read -ra dirs <<< "$includes"
for d in "${dirs[@]}"; do [[ -n "$d" ]] && incflags+=("-I$d"); done
linkflags=()
IFS=';' read -ra libs <<< "$links"
for l in "${libs[@]}"; do [[ -n "$l" ]] && linkflags+=("$l"); done

launcher=()
if command -v ccache >/dev/null; then launcher=(ccache); fi
# Line tables only: reports keep file and line, and the debug information
# that costs most of the compile time is left out. A warning fails the test,
# as in the other test builds.
flags=(-std=c++20 -O1 -gline-tables-only -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -Wall -Werror -Wno-unused-function -Wno-unneeded-internal-declaration -DBOOST_ALL_NO_LIB "${incflags[@]}")
# Each source compiles on its own (a few at a time, through the compiler
# cache when there is one); then one link.
mkdir -p "$work/obj"
objects=()
pids=()
i=0
for src in "$@"; do
  obj="$work/obj/$i.o"
  objects+=("$obj")
  "${launcher[@]}" "$cxx" "${flags[@]}" -c "$src" -o "$obj" &
  pids+=($!)
  i=$((i + 1))
  if (( ${#pids[@]} >= ${FUZZ_BUILD_JOBS:-4} )); then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid"; done
"$cxx" "${flags[@]}" "${objects[@]}" "${linkflags[@]}" -o "$work/fuzz_target"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# New inputs go to the scratch corpus; the shipped seeds are only read.
status=0
"$work/fuzz_target" -max_total_time="${FUZZ_SECONDS:-20}" -max_len="${FUZZ_MAX_LEN:-4096}" -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds" || status=$?
if (( status == 0 )); then rm -rf "$work"; else echo "fuzz: inputs and artifacts kept in $work" >&2; fi
exit "$status"
