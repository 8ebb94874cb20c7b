#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan (build/fuzz/) and runs one:
#   scripts/fuzz.sh engine|archive|unpack|addfile|m68k [SECONDS]
# QZ_FUZZ_EXT=.ext makes engine and addfile inputs files of that extension (the engine
# target's scratch corpus then starts from the seeds with that extension); without it the
# first input byte picks an extension of the engine table. QZ_FUZZ_GENS sets the gen calls
# per input (16). Findings land in build/fuzz/work/; extra libFuzzer flags go in FUZZ_FLAGS.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
target="${1:-}"
seconds="${2:-600}"
case "$target" in
  engine|archive|unpack|addfile|m68k) ;;
  *) echo "usage: scripts/fuzz.sh engine|archive|unpack|addfile|m68k [SECONDS]" >&2; exit 2 ;;
esac

# clang and the libFuzzer runtime.
bash "$top/scripts/deps.sh" fuzz

bdir="$top/build/fuzz"
cmake -S "$top" -B "$bdir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQZ_FUZZ=ON -DQZ_TESTS=OFF -DQZ_FRONTEND=OFF >/dev/null
cmake --build "$bdir" -j"${FUZZ_JOBS:-6}" --target "qzfuzz_$target"

ext="${QZ_FUZZ_EXT:-}"
work="$bdir/work/$target${ext}"
mkdir -p "$work/corpus" "$work/findings" "$work/tmp"
export TMPDIR="$work/tmp"  # the inputs' scratch folders
seeds="$top/fuzz/seeds/$target"
corpora=("$work/corpus")
if [ -n "$ext" ] && [ -d "$seeds" ]; then
  # Only the seeds of the chosen format; the others would be read as that format.
  find "$seeds" -maxdepth 1 -type f -iname "*$ext" -exec cp -n {} "$work/corpus/" \;
elif [ -d "$seeds" ]; then
  corpora+=("$seeds")
fi
# The shared real files, when they are beside the clone, seed the archive and engine runs.
shared="${QZ_SHARED_DIR:-$top/../shared}/fixtures"
if [ -d "$shared" ]; then
  if [ "$target" = archive ]; then
    for d in "$shared"/*/; do corpora+=("$d"); done
  elif [ "$target" = engine ] && [ -n "$ext" ]; then
    find "$shared" -type f -iname "*$ext" -size -64k -exec cp -n {} "$work/corpus/" \;
  fi
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
log="$work/fuzz.log"
cd "$work/findings"
set +e
# shellcheck disable=SC2086
"$bdir/fuzz/qzfuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
  -max_len="${FUZZ_MAX_LEN:-16384}" -close_fd_mask=3 -print_final_stats=1 \
  ${FUZZ_FLAGS:-} "${corpora[@]}" 2>&1 | tee "$log" | grep -E '^#[0-9]+.*(pulse|DONE|NEW)|ERROR|SUMMARY|Test unit written|artifact' | tail -n 40
rc=${PIPESTATUS[0]}
set -e
execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' | tail -n 1 || true)
# -fork=N prints no final stats: its last status line counts the executions of all workers.
[ -n "$execs" ] || execs=$(grep -Eo '^#[0-9]+' "$log" | tr -d '#' | tail -n 1 || true)
echo "fuzz $target${ext:+ ($ext)}: ${execs:-0} executions in ${seconds} s, exit $rc; log $log, findings in $work/findings"
exit "$rc"
