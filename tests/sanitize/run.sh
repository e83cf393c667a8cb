#!/usr/bin/env bash
# Builds the program with g++ under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)
# and under ThreadSanitizer (build-tsan/), runs the tests against each build, and fails on any
# test failure or sanitizer report. Reports go to files (build-*/reports/), so that one from a
# daemon that a test ends with SIGKILL, or from a daemon copy whose output nobody reads, still
# counts.
#
#   tests/sanitize/run.sh [address|thread|all]
#
# address: every unit test, and the integration suite but for the load, scan and soak tests (the
#          load tests run in the thread build, smaller; the scanners only look at the outside).
# thread:  the engine's unit tests (relay, idle and deadline sweeps, TLS streams, dials, listeners, name lookups, reloads),
#          and the integration tests with many connections at once: the concurrent relay test, the
#          load tests with fewer connections, the fault tests, the name lookups and the relay's ends.
set -uo pipefail
cd "$(dirname "$0")/../.."
mode=${1:-all}
python=/usr/bin/python3
status=0

# Runs "$@" with the reports of build $1 collected; fails when a report was written.
collect() {
  local dir=$1
  shift
  rm -rf "$dir/reports"
  mkdir -p -m 1777 "$dir/reports"  # daemon copies run as another user and write here too
  "$@" || status=1
  if compgen -G "$dir/reports/*" >/dev/null; then
    echo "sanitizer reports in $dir/reports:"
    for f in "$dir"/reports/*; do
      echo "== $f"
      head -60 "$f"
    done
    status=1
  fi
}

configure() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_SANITIZE="$2" \
    >/dev/null && cmake --build "$1"
}

if [ "$mode" = address ] || [ "$mode" = all ]; then
  configure build-asan address || exit 1
  reports=$PWD/build-asan/reports
  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:abort_on_error=0"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/sanitize/ubsan.supp"
  export LSAN_OPTIONS="suppressions=$PWD/tests/sanitize/lsan.supp"
  collect build-asan ./build-asan/veltrane_unit --gtest_brief=1
  collect build-asan $python -m pytest -q tests/integration --veltrane=build-asan/veltrane \
    --ignore=tests/integration/test_load.py --ignore=tests/integration/test_scan.py
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
fi

if [ "$mode" = thread ] || [ "$mode" = all ]; then
  configure build-tsan thread || exit 1
  reports=$PWD/build-tsan/reports
  export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/tests/sanitize/tsan.supp"
  collect build-tsan ./build-tsan/veltrane_unit --gtest_brief=1 \
    --gtest_filter='*LogTest.*:*TunnelMetricsTest.*:*RelayTest.*:*ReadyWaitTest.*:*ReusedDescriptorTest.*:*CoroutineWaitTest.*:*IdleSweepTest.*:*DeadlineSweep*:*TlsStreamTest.*:*TlsCloseTest.*:*DialTcpTest.*:*DialTlsTest.*:*OpenListenerTest.*:*ResolverTest.*:*HostCacheTest.*:*ProxyRead*:*NetBroker*:*AwaitOffThread*:*ReloadTunnelsTest.*'
  VELTRANE_LOAD_PLAIN=1000 VELTRANE_LOAD_TLS=200 \
    collect build-tsan $python -m pytest -q -s --veltrane=build-tsan/veltrane \
      tests/integration/test_relay.py::test_concurrent_connections_each_unchanged \
      tests/integration/test_load.py tests/integration/test_faults.py tests/integration/test_name_lookup.py \
      tests/integration/test_relay_ends.py tests/integration/test_proxy_protocol.py \
      tests/integration/test_drain.py tests/integration/test_control.py tests/integration/test_reload.py
  unset TSAN_OPTIONS
fi

[ $status = 0 ] && echo "sanitizer runs: no failure, no report"
exit $status
