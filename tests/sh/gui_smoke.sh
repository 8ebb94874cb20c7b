#!/usr/bin/env bash
# The real window under a virtual display, driven as a person would: the window appears,
# a screenshot shows more than one colour, "WAV..." plus Play records the tone at its
# length and pitch, and closing the window mid-recording exits 0 with a finished file.
# Copies may run side by side on a loaded machine: each has its own display, folder and
# screenshot name, and every wait is generous but bounded.
set -u
build=$(cd "$1" && pwd) || { echo "FAIL: no build folder $1"; exit 1; }
bin="$build/tests/qz_test_player"
xclose="$build/tests/qz_xclose"
[ -x "$bin" ] && [ -x "$xclose" ] || { echo "SKIP: test player not built"; exit 77; }
for p in xdotool import identify python3; do
  command -v "$p" >/dev/null 2>&1 || { echo "SKIP: $p missing"; exit 77; }
done
# A display of its own, so windows of tests running beside it cannot cover the player.
# A display number is taken under a lock shared by every copy, from a range of its own
# (xvfb-run -a counts up from 99, Xvfb -displayfd from 0). A server started on a number
# that is already in use fails, but on its way out it removes the socket of the server
# that holds the number, whose clients then find no display: copies must never race
# for one.
if [ -z "${QZ_SMOKE_DISPLAY:-}" ]; then
  for p in Xvfb xauth flock; do
    command -v "$p" >/dev/null 2>&1 || { echo "SKIP: $p missing"; exit 77; }
  done
  xdir=$(mktemp -d)
  xpid=""
  trap '[ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid"; rm -rf "$xdir"' EXIT
  : >"$xdir/auth"
  cookie=$(mcookie 2>/dev/null || od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  # The server takes every cookie of its file, whatever display the entry names.
  xauth -q -f "$xdir/auth" add :0 . "$cookie" || { echo "FAIL: xauth"; exit 1; }
  exec 9>>/tmp/qz_gui_smoke.display.lock
  flock -w 120 9 || { echo "FAIL: no display lock within 120 s"; exit 1; }
  num=""
  for ((n = 300; n < 400; n++)); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    : >"$xdir/display"
    # With -displayfd the server writes its number once it takes connections.
    Xvfb ":$n" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -auth "$xdir/auth" \
      3>"$xdir/display" >"$xdir/log" 2>&1 9>&- &
    xpid=$!
    for ((i = 0; i < 1200; i++)); do
      [ -n "$(tr -dc 0-9 <"$xdir/display")" ] && { num=$n; break; }
      kill -0 "$xpid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$num" ] && break
    kill "$xpid" 2>/dev/null
    wait "$xpid" 2>/dev/null
    xpid=""
  done
  flock -u 9
  exec 9>&-
  [ -n "$num" ] || { echo "FAIL: no virtual display could be started"; cat "$xdir/log"; exit 1; }
  xauth -q -f "$xdir/auth" add ":$num" . "$cookie"
  DISPLAY=":$num" XAUTHORITY="$xdir/auth" QZ_SMOKE_DISPLAY=1 QZ_SMOKE_XLOG="$xdir/log" \
    bash "$0" "$build" "${@:2}"
  rc=$?
  kill -0 "$xpid" 2>/dev/null || { echo "FAIL: the display :$num went away"; cat "$xdir/log"; rc=1; }
  exit $rc
fi

tmp=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$tmp/err" ] && { echo "--- player output:"; tail -n 200 "$tmp/err"; }
  [ -s "${QZ_SMOKE_XLOG:-}" ] && { echo "--- display $DISPLAY:"; tail -n 20 "$QZ_SMOKE_XLOG"; }
  exit 1
}
artefacts="$build/Testing/artefacts"
mkdir -p "$artefacts"

export QZ_AUDIO=null
# The file chooser keeps its recently-used list under the data folder.
export XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
# The chooser saves its settings under the config folder when it closes; where that
# folder has no "gtk-2.0" yet, the toolkit creates it and loses the name it built for it
# (a leak at the first run on a fresh machine): provide it.
mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME/gtk-2.0"
# Recordings are typed as "~/name": the chooser's name completion then reads only this
# folder, never the shared /tmp on the way to it, where files of other programs come
# and go (the toolkit's completion list loses the names of files that vanish while it
# is open, which the leak check at exit would report).
export HOME="$tmp"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=1"
printf 'TONE 440 1500 1\n' > "$tmp/a.tone"

# Every wait is for an event; its ceiling (tenths of a second) only ends a run that went
# wrong, so it is far above what a loaded machine needs.
ceiling=1200
# Waits up to $2 tenths of a second for a window named exactly $1; prints its id.
wait_window() {
  local i id
  for ((i = 0; i < $2; i++)); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
gone_window() {
  local i
  for ((i = 0; i < $2; i++)); do
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  return 1
}
# Data seconds of a finished WAV whose size fields match its length; fails otherwise.
wav_seconds() {
  python3 - "$1" <<'EOF'
import struct, sys, os
b = open(sys.argv[1], 'rb').read()
if len(b) < 44 or b[:4] != b'RIFF' or b[36:40] != b'data':
    sys.exit('not a WAV file')
riff, = struct.unpack('<I', b[4:8])
data, = struct.unpack('<I', b[40:44])
if riff != len(b) - 8 or data != len(b) - 44:
    sys.exit('size fields %d/%d do not match length %d' % (riff, data, len(b)))
print('%.3f' % (data / 176400.0))
EOF
}
# Pitch of the left channel from its rising zero crossings.
wav_pitch() {
  python3 - "$1" <<'EOF'
import struct, sys
b = open(sys.argv[1], 'rb').read()
left = struct.unpack('<%dh' % ((len(b) - 44) // 2), b[44:44 + (len(b) - 44) // 2 * 2])[0::2]
ups = [i for i in range(1, len(left)) if left[i - 1] < 0 <= left[i]]
print('%.1f' % ((len(ups) - 1) * 44100.0 / (ups[-1] - ups[0]) if len(ups) > 2 else 0))
EOF
}
record_to() {   # clicks "WAV...", types the path, accepts
  xdotool mousemove --window "$win" 550 452 click 1
  local dlg i
  dlg=$(wait_window 'Save song \(\.wav\)' $ceiling) || fail "the recording chooser did not open within $((ceiling / 10)) s"
  # The keys go where the focus is: wait until the chooser has it.
  for ((i = 0; i < 100; i++)); do
    timeout 5 xdotool windowfocus "$dlg" 2>/dev/null
    [ "$(timeout 5 xdotool getwindowfocus 2>/dev/null)" = "$dlg" ] && break
    sleep 0.1
  done
  sleep 0.3
  xdotool type --delay 10 "$1"
  xdotool key Return
  gone_window 'Save song \(\.wav\)' $ceiling || fail "the recording chooser did not close within $((ceiling / 10)) s"
}
# Waits up to $2 tenths of a second until file $1 holds at least $3 bytes.
wait_size() {
  local i
  for ((i = 0; i < $2; i++)); do
    [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$3" ] && return 0
    sleep 0.1
  done
  return 1
}

cd "$tmp" || fail "no folder $tmp"
"$bin" a.tone >"$tmp/err" 2>&1 &
pid=$!
win=$(wait_window Sondravellumix $ceiling) || fail "no window named Sondravellumix within $((ceiling / 10)) s"
sleep 0.5
# The whole screen: importing one window raises it and waits for events that a bare
# display may never send, holding the server grabbed meanwhile. A loaded machine may
# show the window before it is painted: look again for up to 120 s.
shot="$tmp/gui_smoke.png"
colours=0
for ((i = 0; i < 120; i++)); do
  timeout 20 import -window root "$shot" || fail "screenshot failed"
  colours=$(identify -format %k "$shot" 2>/dev/null)
  [ "${colours:-0}" -gt 8 ] && break
  sleep 1
done
# Copies running side by side must not read each other's half-written picture.
cp "$shot" "$artefacts/.gui_smoke.png.$$" && mv -f "$artefacts/.gui_smoke.png.$$" "$artefacts/gui_smoke.png"
[ "${colours:-0}" -gt 8 ] || fail "the screenshot is flat ($colours colours)"

# Record the whole tone: it plays to its end, the playlist ends and the file is finished.
# shellcheck disable=SC2088  # typed into the chooser as it stands
record_to "~/rec.wav"
xdotool mousemove --window "$win" 555 405 click 1
for ((i = 0; i < ceiling; i++)); do
  [ -f rec.wav ] && secs=$(wav_seconds rec.wav 2>/dev/null) && break
  sleep 0.1
done
[ -n "${secs:-}" ] || fail "the recording was not finished after the song ended"
python3 -c "import sys; s=float('$secs'); sys.exit(0 if 1.45 <= s <= 1.85 else 1)" \
  || fail "recorded $secs s of a 1.5 s tone"
freq=$(wav_pitch rec.wav)
python3 -c "import sys; f=float('${freq:-0}'); sys.exit(0 if 420 <= f <= 460 else 1)" \
  || fail "recorded pitch ${freq:-?} Hz, expected 440"

# Record again and close the window while recording: the player exits 0 and the file
# is finished. The window closes once about half a second is on disk (the file has its
# header and at least 0.45 s of sound), however slowly a loaded machine got there.
# shellcheck disable=SC2088
record_to "~/rec2.wav"
xdotool mousemove --window "$win" 555 405 click 1
wait_size rec2.wav $ceiling $((44 + 79380)) || fail "the second recording did not reach 0.45 s within $((ceiling / 10)) s"
"$xclose" "$win"
for ((i = 0; i < ceiling; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the player did not exit within $((ceiling / 10)) s of closing its window"
wait "$pid"
rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "the player exited with $rc"
secs2=$(wav_seconds rec2.wav) || fail "the recording open at exit was not finished"
python3 -c "import sys; s=float('$secs2'); sys.exit(0 if 0.3 <= s <= 1.5 else 1)" \
  || fail "recorded $secs2 s before closing"
if grep -E -- '-(WARNING|CRITICAL) \*\*' "$tmp/err"; then fail "GLib/GTK warnings"; fi
echo "gui smoke: ok (recorded $secs s at $freq Hz; $secs2 s when closed)"
