#!/usr/bin/env bash
# The real window under a virtual display, driven as a person would: the window appears,
# a screenshot shows more than one colour, "WAV..." plus Play records the tone at its
# length and pitch, and closing the window mid-recording exits 0 with a finished file.
set -u
build="$1"
bin="$build/tests/qz_test_player"
xclose="$build/tests/qz_xclose"
[ -x "$bin" ] && [ -x "$xclose" ] || { echo "SKIP: test player not built"; exit 77; }
for p in xdotool import identify python3; do
  command -v "$p" >/dev/null 2>&1 || { echo "SKIP: $p missing"; exit 77; }
done
# A display of its own, so windows of tests running beside it cannot cover the player.
if [ -z "${QZ_SMOKE_DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null 2>&1 || { echo "SKIP: xvfb-run missing"; exit 77; }
  QZ_SMOKE_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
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
  [ -f "$tmp/err" ] && { echo "--- player output:"; tail -n 30 "$tmp/err"; }
  exit 1
}
artefacts="$build/Testing/artefacts"
mkdir -p "$artefacts"

export QZ_AUDIO=null
# The file chooser keeps its recently-used list under the data folder.
export XDG_DATA_HOME="$tmp/data"
mkdir -p "$XDG_DATA_HOME"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=1"
printf 'TONE 440 1500 1\n' > "$tmp/a.tone"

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
  local dlg
  dlg=$(wait_window 'Save song \(\.wav\)' 50) || fail "the recording chooser did not open"
  xdotool windowfocus --sync "$dlg" 2>/dev/null || xdotool windowfocus "$dlg"
  sleep 0.3
  xdotool type --delay 10 "$1"
  xdotool key Return
  gone_window 'Save song \(\.wav\)' 50 || fail "the recording chooser did not close"
}

cd "$tmp"
"$bin" a.tone >"$tmp/err" 2>&1 &
pid=$!
win=$(wait_window Sondravellumix 100) || fail "no window named Sondravellumix within 10 s"
sleep 0.5
# The whole screen: importing one window raises it and waits for events that a bare
# display may never send, holding the server grabbed meanwhile.
timeout 20 import -window root "$artefacts/gui_smoke.png" || fail "screenshot failed"
colours=$(identify -format %k "$artefacts/gui_smoke.png")
[ "${colours:-0}" -gt 8 ] || fail "the screenshot is flat ($colours colours)"

# Record the whole tone: it plays to its end, the playlist ends and the file is finished.
record_to "$tmp/rec.wav"
xdotool mousemove --window "$win" 555 405 click 1
for ((i = 0; i < 100; i++)); do
  [ -f rec.wav ] && secs=$(wav_seconds rec.wav 2>/dev/null) && break
  sleep 0.1
done
[ -n "${secs:-}" ] || fail "the recording was not finished after the song ended"
python3 -c "import sys; s=float('$secs'); sys.exit(0 if 1.45 <= s <= 1.85 else 1)" \
  || fail "recorded $secs s of a 1.5 s tone"
freq=$(wav_pitch rec.wav)
python3 -c "import sys; f=float('${freq:-0}'); sys.exit(0 if 420 <= f <= 460 else 1)" \
  || fail "recorded pitch ${freq:-?} Hz, expected 440"

# Record again and close the window while recording: exit 0 within 5 s, file finished.
record_to "$tmp/rec2.wav"
xdotool mousemove --window "$win" 555 405 click 1
sleep 0.8
"$xclose" "$win"
for ((i = 0; i < 50; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the player did not exit within 5 s of closing its window"
wait "$pid"
rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "the player exited with $rc"
secs2=$(wav_seconds rec2.wav) || fail "the recording open at exit was not finished"
python3 -c "import sys; s=float('$secs2'); sys.exit(0 if 0.3 <= s <= 1.5 else 1)" \
  || fail "recorded $secs2 s before closing"
if grep -E -- '-(WARNING|CRITICAL) \*\*' "$tmp/err"; then fail "GLib/GTK warnings"; fi
echo "gui smoke: ok (recorded $secs s at $freq Hz; $secs2 s when closed)"
