#!/usr/bin/env bash
# Measures how long each translation unit takes to compile and how much memory the compiler
# uses for it.
#
#   scripts/compile-times.sh report LOG [N]   prints the N (15) slowest and the N largest units
#                                             (wall and user seconds, peak memory)
#   scripts/compile-times.sh COMPILER ARGS... the compiler launcher: runs the compiler under
#                                             /usr/bin/time and appends a line to $QZ_COMPILE_LOG
#
# Configure a tree without ccache and with this script as launcher, then build it:
#   cmake -S . -B build/ct -DCMAKE_BUILD_TYPE=Release -DQZ_TESTS=OFF \
#     -DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/compile-times.sh" \
#     -DCMAKE_C_COMPILER_LAUNCHER="$PWD/scripts/compile-times.sh"
#   QZ_COMPILE_LOG=/tmp/ct.log cmake --build build/ct -j4
#   scripts/compile-times.sh report /tmp/ct.log
# A log line reads "SECONDS USER_SECONDS MAX_RSS_KB OUTPUT". Other compile jobs on the machine
# lengthen the seconds; note the load (uptime) beside the figures.
set -euo pipefail

if [ "${1:-}" = report ]; then
  log="${2:?usage: scripts/compile-times.sh report LOG [N]}"
  n="${3:-15}"
  echo "units: $(wc -l <"$log"); slowest $n (s, GB):"
  sort -k1,1gr "$log" | awk -v n="$n" 'NR <= n {printf "%7.1f s (user %6.1f s) %5.2f GB  %s\n", $1, $2, $3/1048576, $4}'
  echo "largest $n by compiler memory (s, GB):"
  sort -k3,3nr "$log" | awk -v n="$n" 'NR <= n {printf "%7.1f s (user %6.1f s) %5.2f GB  %s\n", $1, $2, $3/1048576, $4}'
  exit 0
fi

log="${QZ_COMPILE_LOG:-/tmp/qz-compile-times.log}"
out=""
prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out="$a"
  prev="$a"
done
case "$out" in
  /*) ;;
  *) out="$PWD/$out" ;;
esac
stats="$(mktemp)"
set +e
/usr/bin/time -o "$stats" -f '%e %U %M' "$@"
rc=$?
set -e
# One short line per unit; appends of that size are not interleaved.
echo "$(tail -n 1 "$stats") $out" >>"$log"
rm -f "$stats"
exit "$rc"
