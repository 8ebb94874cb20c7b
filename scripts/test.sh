#!/usr/bin/env bash
# Builds a Debug tree with AddressSanitizer and UndefinedBehaviorSanitizer (build/test/)
# and runs every test with CTest under a virtual display. A test that fails is run once
# more, so that a window test caught by a loaded machine does not fail the run alone.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$top/scripts/deps.sh" test
bdir="$top/build/test"
cmake -S "$top" -B "$bdir" -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=ON -DQZ_TESTS=ON
cmake --build "$bdir" -j"$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QZ_AUDIO=null
cd "$bdir"
exec xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j"$(nproc)" --timeout 600 --repeat until-pass:2 </dev/null
