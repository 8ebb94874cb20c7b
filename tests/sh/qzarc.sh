#!/usr/bin/env bash
# qzarc on archives made here with Debian's archivers: list, get, unpack and check give
# the plain files' bytes and the right exit status; damaged and hostile archives end
# with status 1 within seconds, under a memory cap, with standard output left clean.
set -u
build="$1"
bin="$(cd "$build" && pwd)/tools/qzarc"
[ -x "$bin" ] || { echo "SKIP: qzarc not built"; exit 77; }
for p in zip 7zz gcab gzip lha cmp; do
  command -v "$p" >/dev/null 2>&1 || { echo "SKIP: $p missing"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# Runs qzarc with a ceiling that only ends a hang (far above what a loaded machine needs) and
# the memory cap where no sanitizer needs the space.
q() {
  if nm -C "$bin" 2>/dev/null | grep -q __asan_init; then
    timeout 600 "$bin" "$@"
  else
    (ulimit -v 1500000; timeout 600 "$bin" "$@")
  fi
}

cd "$tmp" || exit 1
mkdir -p src/sub
seq 1 40000 > src/one.mod
seq 7 3 90000 > src/sub/Two.mod
: > src/empty.mod
printf 'not music' > src/notes.txt
(cd src && zip -q -r ../a.zip one.mod sub empty.mod notes.txt &&
  7zz a -bd -bso0 -bsp0 ../a.7z one.mod sub empty.mod notes.txt &&
  gcab -c -z ../a.cab one.mod sub/Two.mod empty.mod notes.txt) >/dev/null 2>&1 || fail "fixtures"

for a in a.zip a.7z a.cab; do
  q list "$a" > list.out || fail "list $a"
  grep -q "^$(stat -c %s src/one.mod) one.mod\$" list.out || fail "list $a: $(cat list.out)"
  grep -q "^0 empty.mod\$" list.out || fail "list $a: empty member"
  q get "$a" ONE.MOD > got || fail "get $a"
  cmp -s got src/one.mod || fail "get $a: bytes differ"
  q get "$a" empty.mod > got || fail "get $a empty"
  [ -s got ] && fail "get $a empty: not empty"
  q get "$a" missing.mod > got 2>/dev/null && fail "get $a missing: status 0"
  [ -s got ] && fail "get $a missing: output"
  q check "$a" > check.out || fail "check $a: $(cat check.out)"
  grep -q "^FAIL" check.out && fail "check $a"
  [ "$(grep -c '^OK ' check.out)" -eq "$(wc -l < list.out)" ] || fail "check $a: one line per member"
done
q get a.cab 'sub\two.mod' | cmp -s - src/sub/Two.mod || fail "cab folder member"
q get a.7z sub/two.mod | cmp -s - src/sub/Two.mod || fail "7z folder member"

# Packed files: gzip, LH5, and gzip inside LH5.
gzip -9 -c src/one.mod > g.mod
cp g.mod inner.mod && lha c0q l.mod inner.mod >/dev/null 2>&1 && rm inner.mod
for f in g.mod l.mod; do
  q unpack "$f" | cmp -s - src/one.mod || fail "unpack $f"
done
q unpack src/one.mod | cmp -s - src/one.mod || fail "unpack of a plain file gives it unchanged"
printf '\037\213' > short.gz
q unpack short.gz > got 2>/dev/null && fail "unpack of a bare gzip magic: status 0"
[ -s got ] && fail "unpack failure wrote output"

# Damaged and hostile input: status 1, a clean standard output.
head -c 3000 /dev/urandom > garbage.zip
head -c "$(( $(stat -c %s a.zip) / 2 ))" a.zip > cut.zip
{ printf '7z\274\257\047\034'; head -c 5000 /dev/urandom; } > magic.7z
head -c 300000000 /dev/zero > src/z.mod
(cd src && zip -q -1 ../bomb.zip z.mod && 7zz a -bd -bso0 -bsp0 -mx=1 ../bomb.7z z.mod && gcab -cz ../bomb.cab z.mod &&
  gzip -1 -c z.mod > ../bomb.mod) >/dev/null 2>&1 || fail "bomb fixtures"
rm -f src/z.mod
for a in garbage.zip cut.zip magic.7z; do
  q list "$a" > out 2>/dev/null && fail "list $a: status 0"
  [ -s out ] && fail "list $a wrote output"
done
for a in bomb.zip bomb.7z bomb.cab; do
  q check "$a" > out 2>err && fail "check $a: status 0"
  grep -q '^FAIL z.mod$' out || fail "check $a: $(cat out)"
  grep -q '256 MiB' err || fail "check $a: no limit named: $(cat err)"
done
q unpack bomb.mod > out 2>err && fail "unpack bomb: status 0"
[ -s out ] && fail "unpack bomb wrote output"
grep -q '256 MiB' err || fail "unpack bomb: no limit named"

q > /dev/null 2>&1 && fail "no arguments: status 0"
q frobnicate a.zip > /dev/null 2>&1 && fail "unknown command: status 0"
echo "PASS"
