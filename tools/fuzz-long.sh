#!/usr/bin/env bash
# Long fuzzing run: every libFuzzer target, one after another, until it has made at least
# KORVEL_FUZZ_RUNS executions (10 million by default) under AddressSanitizer and
# UndefinedBehaviorSanitizer, starting from its committed seeds (and dictionary, if any).
# Prints executions, coverage (cov, ft) and time per target; a finding stops the run, with the
# crashing input kept in build-fuzz/. New inputs go to build-fuzz/long-corpus/<target>/ (kept
# between runs, never into the committed corpus).
#   tools/fuzz-long.sh                    all targets
#   tools/fuzz-long.sh fuzz_link_record ...  only these
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${KORVEL_FUZZ_RUNS:-10000000}"

cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVEL_FUZZ=ON -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF -DKORVEL_WERROR=ON \
  -DKORVEL_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build build-fuzz -j2 >/dev/null

# Inputs longer than these add nothing the parser could see (a packet log ring of at most 256
# bytes; a byte stream resynchronises within a few bytes, and every bad byte costs a sync burst
# of six packets) and only slow the target down.
declare -A maxLen=([fuzz_link_framing]=64 [fuzz_packet_log]=512 [fuzz_uei_reply]=512)

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:verify_asan_link_order=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for corpus in fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
fi
printf '%-22s %12s %7s %7s %8s\n' target executions cov ft seconds
for target in "${targets[@]}"; do
  work="build-fuzz/long-corpus/$target"
  mkdir -p "$work"
  options=(-runs="$runs" -print_final_stats=1 -artifact_prefix=build-fuzz/)
  [ -f "fuzz/dict/$target.dict" ] && options+=(-dict="fuzz/dict/$target.dict")
  [ -n "${maxLen[$target]:-}" ] && options+=(-max_len="${maxLen[$target]}")
  log="build-fuzz/long-$target.log"
  start=$(date +%s)
  build-fuzz/fuzz/"$target" "${options[@]}" "$work" "fuzz/corpus/$target" >"$log" 2>&1 \
    || { tail -60 "$log"; echo "fuzz: $target found a fault (input in build-fuzz/)"; exit 1; }
  seconds=$(($(date +%s) - start))
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-22s %12s %7s %7s %8s\n' "$target" "$executions" "$cov" "$ft" "$seconds"
done
