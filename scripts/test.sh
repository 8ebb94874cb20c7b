#!/usr/bin/env bash
# Runs every test twice over, each test once per pass:
#  1. a Debug tree with AddressSanitizer and UndefinedBehaviorSanitizer (build/test/);
#  2. the optimised tree that users play (build/release-test/): configured as
#     scripts/play.sh configures build/ (same compiler, Release, no further flags) with the
#     tests on, so the code that only optimised builds compile (threaded dispatch, forced
#     inlining, vector paths) runs every test too.
# Both passes run under a virtual display; a test that fails fails the run (no test is run a
# second time). The exit status is 0 only when both passes pass.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$top/scripts/deps.sh" test
jobs="$(nproc)"

run_suite() {
  (cd "$1" && xvfb-run -a -s "-screen 0 1280x1024x24" \
     ctest --output-on-failure -j"$jobs" --timeout 1500 </dev/null)
}

export QZ_AUDIO=null
status=0

sdir="$top/build/test"
cmake -S "$top" -B "$sdir" -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=ON -DQZ_TESTS=ON
cmake --build "$sdir" -j"$jobs"
echo "== Tests: Debug with sanitizers ($sdir)"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_suite "$sdir" || status=1

rdir="$top/build/release-test"
cmake -S "$top" -B "$rdir" -DCMAKE_BUILD_TYPE=Release -DQZ_TESTS=ON
cmake --build "$rdir" -j"$jobs"
echo "== Tests: Release as scripts/play.sh builds it ($rdir)"
run_suite "$rdir" || status=1

if [ "$status" -ne 0 ]; then
  echo "Tests failed (see the passes above)." >&2
fi
exit "$status"
