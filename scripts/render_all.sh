#!/bin/bash
# Renders every file below the given folders with qzrender and keeps, per file, the WAV and
# a text of what qzrender printed (information rows, exit code, length rendered), so that two
# builds can be compared byte for byte:
#   scripts/render_all.sh build/dev/tools/qzrender OUT_DIR FOLDER...
#   diff -r REF_DIR OUT_DIR
# Each file is rendered three ways: 10 s as it starts, 3 s of its second song, and 3 s with
# channels 0 and 1 muted. Fixtures the tests write can be kept for this with
# QZ_KEEP_FIXTURES=DIR set while the tests run (each written file is copied below DIR).
set -u
if [ $# -lt 3 ]; then
  echo "usage: $0 QZRENDER OUT_DIR FOLDER..." >&2
  exit 2
fi
render=$(readlink -f "$1")
out=$2
shift 2
mkdir -p "$out"
out=$(readlink -f "$out")

one() {
  local render=$1 out=$2 root=$3 file=$4
  local rel=${file#"$root"/} base=${file##*/}
  # a short stable name: a digest of the path below the folder, then the file name
  local key
  key=$(basename "$root")_$(printf %s "$rel" | md5sum | cut -c1-10)_${base:0:40}
  local n=0
  for args in "-t 10" "-t 3 -s 1" "-t 3 -m 0 -m 1"; do
    n=$((n + 1))
    # shellcheck disable=SC2086
    timeout 60 "$render" -i $args "$file" "$out/$key.$n.wav" >"$out/$key.$n.txt" 2>"$out/$key.$n.err"
    echo "exit $?" >>"$out/$key.$n.txt"
    # the speed figure differs from run to run
    sed 's/, [0-9.]* x real time//' "$out/$key.$n.err" >>"$out/$key.$n.txt"
    rm -f "$out/$key.$n.err"
  done
}
export -f one

for root in "$@"; do
  root=$(readlink -f "$root")
  find "$root" -type f -print0 | xargs -0 -n 1 -P 6 bash -c 'one "$@"' _ "$render" "$out" "$root"
done
echo "rendered $(find "$out" -name '*.txt' | wc -l) runs into $out"
