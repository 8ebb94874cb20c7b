#!/usr/bin/env bash
# qzrender's exit codes and its closing line on refused files and bad usage.
set -u
bin="$1/tools/qzrender"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$bin" >/dev/null 2>&1; [ $? -eq 2 ] || fail "no arguments should exit 2"
"$bin" -x a b >/dev/null 2>&1; [ $? -eq 2 ] || fail "an unknown option should exit 2"
"$bin" -m 120 a b >/dev/null 2>&1; [ $? -eq 2 ] || fail "a channel entry beyond 119 should exit 2"

printf 'not music' > "$tmp/x.txt"
"$bin" "$tmp/x.txt" - >/dev/null 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "an unrecognised file should exit 1, got $rc"
tail -n 1 "$tmp/err" | grep -qx 'rendered 0.000 s, finished no, 0.0 x real time' || fail "closing line: $(cat "$tmp/err")"
"$bin" "$tmp/missing.gym" - >/dev/null 2>&1; [ $? -eq 1 ] || fail "a missing file should exit 1"
echo "qzrender usage: ok"
