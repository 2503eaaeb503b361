#!/usr/bin/env bash
# End-to-end: the preview sound of the real orvane_app under a private Xvfb, through a private
# PulseAudio server with a stereo null sink (the program's own sound-server output, no SDL). Play
# is clicked through XTest and the sink's monitor is recorded in stereo: the cut's stereo file is
# heard with each side carrying its own channel (1 kHz left, 3 kHz right). The server is then
# killed while playing: the program notices and says so. The server is started again on the same
# socket: without another click the cut is heard again.
#
#   sound_server_screen.sh APP KEY_TAPS ORVANE
set -euo pipefail
app=$1 taps=$2 orvane=$3

source "$(dirname "$0")/xvfb_lib.sh"
command -v pulseaudio > /dev/null || { echo "pulseaudio is not installed: skipped"; exit 0; }

pa_pid="" rec_pid=""
stop_sound() {
  [ -n "$rec_pid" ] && kill "$rec_pid" 2>/dev/null && wait "$rec_pid" 2>/dev/null || true
  [ -n "$pa_pid" ] && kill -9 "$pa_pid" 2>/dev/null && wait "$pa_pid" 2>/dev/null || true
  rec_pid="" pa_pid=""
}
trap 'stop_sound; cleanup' EXIT

pulse="$work/pulse"; mkdir -p "$pulse/home"
server="unix:$pulse/native"
start_server() {
  rm -f "$pulse/native"
  env HOME="$pulse/home" XDG_RUNTIME_DIR="$pulse" PULSE_RUNTIME_PATH="$pulse" PULSE_STATE_PATH="$pulse/home" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    -L "module-null-sink sink_name=out rate=48000 channels=2 channel_map=front-left,front-right" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$pulse/native" >> "$work/pulse.log" 2>&1 &
  pa_pid=$!
  for _ in $(seq 1 200); do
    HOME="$pulse/home" pactl --server="$server" info > /dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "the sound server did not start: $(cat "$work/pulse.log")"
}
record() {  # file: the sink's monitor from now on
  HOME="$pulse/home" parec --server="$server" -d out.monitor --raw --format=s16le --rate=48000 --channels=2 \
    --latency-msec=20 > "$1" &
  rec_pid=$!
}
heard() {  # file: whether anything but silence was recorded
  python3 - "$1" <<'PY'
import struct, sys
raw = open(sys.argv[1], "rb").read()
s = struct.unpack("<%dh" % (len(raw) // 2), raw[: len(raw) // 2 * 2])
sys.exit(0 if any(v != 0 for v in s) else 1)
PY
}
wait_log() {  # text, seconds
  for _ in $(seq 1 $(($2 * 20))); do grep -q "$1" "$work/app.log" && return 0; sleep 0.05; done
  return 1
}

start_server
home="$work/home"; write_signed_in_config "$home"
project="$work/Night_Drive"
"$orvane" init "$project" "Night Drive" > /dev/null
# A 20 s stereo file: 1 kHz on the left and 3 kHz on the right, each at a third of full scale.
python3 - "$work/tone.wav" <<'PY'
import math, struct, sys
n = 48000 * 20
l = [int(10000 * math.sin(2 * math.pi * 1000 * i / 48000)) for i in range(n)]
r = [int(10000 * math.sin(2 * math.pi * 3000 * i / 48000)) for i in range(n)]
data = struct.pack("<%dh" % (2 * n), *[v for pair in zip(l, r) for v in pair])
with open(sys.argv[1], "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
    f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, 48000, 192000, 4, 16))
    f.write(b"data" + struct.pack("<I", len(data)) + data)
PY
sides() {  # file: each side carries its own tone, the other's far down
  python3 - "$1" <<'PY'
import math, struct, sys
raw = open(sys.argv[1], "rb").read()
frames = struct.unpack("<%dh" % (len(raw) // 4 * 2), raw[: len(raw) // 4 * 4])
left, right = frames[0::2], frames[1::2]
def amp(s, hz):  # the tone's amplitude (Goertzel), full scale 32768
    w = 2 * math.pi * hz / 48000
    k, a, b = 2 * math.cos(w), 0.0, 0.0
    for v in s:
        a, b = v + k * a - b, a
    return 2 * math.hypot(a - b * math.cos(w), b * math.sin(w)) / len(s) / 32768
def db(x): return 20 * math.log10(max(x, 1e-12))
# Every 100 ms the file is heard whole (a third of full scale x 0.72 for music on each side). A
# stretch the server ran dry in breaks the tone, which then leaks into every frequency: the clean
# windows must be most.
apart = []
for at in range(0, len(left) - 4800 + 1, 4800):
    l, r = left[at:at + 4800], right[at:at + 4800]
    l1, l3, r1, r3 = amp(l, 1000), amp(l, 3000), amp(r, 1000), amp(r, 3000)
    if l1 > 0.15 and r3 > 0.15:
        apart.append(min(db(l1) - db(l3), db(r3) - db(r1)))
apart.sort()
clean = sum(1 for a in apart if a >= 80)
if len(apart) < 5:
    sys.exit("FAIL: the stereo file was not heard with its sides apart (%d windows of 100 ms)" % len(apart))
if clean < 5 or apart[len(apart) // 2] < 80:
    sys.exit("FAIL: the other side's tone only %.1f dB down in the median window" % apart[len(apart) // 2])
print("each side carries its own channel: the other's tone %.1f dB down in the median window, %d of %d windows "
      "at least 80 dB" % (apart[len(apart) // 2], clean, len(apart)))
PY
}

# No session bus, no GPU library; the sound server by its address.
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
  PULSE_SERVER="$server" SPDLOG_LEVEL=info \
  "$app" "$project" > "$work/app.log" 2>&1 &
prog_pid=$!
for _ in $(seq 1 200); do [ -S "$project/.orvane.sock" ] && break; sleep 0.05; done
[ -S "$project/.orvane.sock" ] || fail "the project socket was not served: $(cat "$work/app.log")"

status() { "$orvane" status "$project"; }
music_track=$(status | python3 -c '
import json,sys
s = json.load(sys.stdin)
print(next(t["id"] for ts in s["tracks_by_timeline"].values() for t in ts if t["kind"] == "music"))')
call() {  # one tool call of the agent
  local out
  out=$(printf '%s\n%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"execute_command","arguments":{"payload":'"$1"'}}}' |
    timeout 60 "$orvane" mcp "$project" --agent-id scout)
  echo "$out" | grep -q '"id":2' || fail "no answer from the forwarded agent: $out"
  echo "$out" | grep -q 'isError":true' && fail "the agent's command failed: $out"
  return 0
}
call '{"command":"import_media","source_path":"'"$work/tone.wav"'","kind":"audio","batch_label":"Score"}'
media=$(status | python3 -c 'import json,sys; print(json.load(sys.stdin)["bin_media"][0]["id"])')
call '{"command":"add_clip","track_id":"'"$music_track"'","name":"score","source":{"source_kind":"media","media_id":"'"$media"'"},"start_frame":0,"duration_frames":480}'
sleep 2

# Play (the viewer's transport in this 1360 x 860 window).
play_x=52 row_y=519
record "$work/before.raw"
"$taps" "$display" 1 "click:$play_x,$row_y" || fail "the click could not be sent"
sleep 2
kill "$rec_pid"; wait "$rec_pid" 2>/dev/null || true; rec_pid=""
heard "$work/before.raw" || fail "nothing was heard after Play: $(cat "$work/app.log")"
sides "$work/before.raw" || fail "the sides were not heard apart"

# The server dies while the cut plays.
kill -9 "$pa_pid"; wait "$pa_pid" 2>/dev/null || true; pa_pid=""
wait_log "the sound device went away" 5 || fail "the loss was not noticed: $(cat "$work/app.log")"
sleep 1
kill -0 "$prog_pid" 2>/dev/null || fail "orvane_app ended: $(cat "$work/app.log")"

# It comes back: the cut is heard again without another click.
start_server
record "$work/after.raw"
wait_log "the sound device is back" 10 || fail "the server's return was not taken: $(cat "$work/app.log")"
# Listened to for up to 5 s: on a loaded machine the recorder and the stream take a while to
# start flowing.
back=1
for _ in $(seq 1 25); do
  sleep 0.2
  heard "$work/after.raw" && { back=0; break; }
done
kill "$rec_pid"; wait "$rec_pid" 2>/dev/null || true; rec_pid=""
[ "$back" = 0 ] || fail "nothing was heard after the server came back: $(cat "$work/app.log")"
kill -0 "$prog_pid" 2>/dev/null || fail "orvane_app ended: $(cat "$work/app.log")"
echo "heard before the server died and after it came back"
