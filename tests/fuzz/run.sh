#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 60), all at once.
# Fails on any crash, leak, time-out or sanitizer report; findings land in build-fuzz/findings/.
set -uo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
targets=(preprocess decode custom options key_pair display pinning proxy_header ticket_keys)
cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
cmake --build build-fuzz || exit 1
mkdir -p build-fuzz/findings
status=0
for t in "${targets[@]}"; do
  work=build-fuzz/corpus/$t
  mkdir -p "$work"
  ./build-fuzz/fuzz_$t -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/findings/$t- "$work" tests/fuzz/corpus/$t >build-fuzz/$t.log 2>&1 &
done
for t in "${targets[@]}"; do
  wait -n || status=1
done
for t in "${targets[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' build-fuzz/$t.log | grep -o '[0-9]*$')
  if grep -qE 'ERROR: |SUMMARY: ' build-fuzz/$t.log; then
    echo "fuzz_$t: FAILED after ${runs:-?} runs (see build-fuzz/$t.log)"; grep -E 'ERROR: |SUMMARY: ' build-fuzz/$t.log | head -3
    status=1
  else
    echo "fuzz_$t: ${runs:-?} runs, no finding"
  fi
done
exit $status
