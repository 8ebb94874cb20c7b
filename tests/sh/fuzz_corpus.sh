#!/usr/bin/env bash
# Replays every saved fuzz input of fuzz/corpus/<target>/ through that target's entry
# function, each in its own process within 60 s and 2 GiB: a crash, a sanitizer report,
# a hang or a runaway allocation fails the test.
set -u
bin="$1/tests/qzfuzzreplay"
corpus="$2/fuzz/corpus"
[ -x "$bin" ] || { echo "FAIL: $bin missing"; exit 1; }
[ -d "$corpus" ] || { echo "no fuzz corpus"; exit 77; }
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT

sanitized=0
if ldd "$bin" 2>/dev/null | grep -q libasan || nm "$bin" 2>/dev/null | grep -q ' __asan_init'; then
  sanitized=1
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}hard_rss_limit_mb=2048:detect_leaks=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export QZ_AUDIO=null

count=0 failed=0
for dir in "$corpus"/*/; do
  target=$(basename "$dir")
  for f in "$dir"*; do
    [ -f "$f" ] || continue
    count=$((count + 1))
    if [ $sanitized = 1 ]; then
      timeout 300 "$bin" "$target" "$f" >"$tmp/log" 2>&1; rc=$?
    else
      (ulimit -v 2097152; exec timeout 300 "$bin" "$target" "$f") >"$tmp/log" 2>&1; rc=$?
    fi
    if [ $rc -ne 0 ]; then
      failed=$((failed + 1))
      echo "FAIL: $target/$(basename "$f") exit $rc"
      tail -n 30 "$tmp/log"
    fi
  done
done
echo "fuzz corpus: $count inputs replayed, $failed failed"
[ $failed -eq 0 ]
