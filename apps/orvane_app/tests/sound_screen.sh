#!/usr/bin/env bash
# End-to-end: the preview sound of the real orvane_app under a private Xvfb, through SDL's disk
# driver, which writes what would be heard to a file at a sound card's pace (silence while the
# output rests). An agent puts a 6 s music clip on the cut whose every 10 ms block carries its own
# number as its level, so each written sample says where in the cut it is. Play, "Step +1s" and
# Pause are clicked through XTest; the cut wraps once meanwhile (however late a click lands, +1 s
# comes after 1.2 s of playing and before the end, and Pause after the end). The file must show the
# sound from Play to Pause without a silent gap (no pause at the jump or at the wrap), the jump
# forward by about a second, and the wrap back to the cut's start. No player process is started
# and no preview file is written.
#
#   sound_screen.sh APP KEY_TAPS ORVANE
set -euo pipefail
app=$1 taps=$2 orvane=$3

source "$(dirname "$0")/xvfb_lib.sh"

home="$work/home"; write_signed_in_config "$home"
project="$work/Night_Drive"
"$orvane" init "$project" "Night Drive" > /dev/null
sound="$work/sound.raw"

# The numbered music: block k of 480 samples holds (k + 1) x 50.
python3 - "$work/numbered.wav" <<'PY'
import struct, sys
n = 48000 * 6
data = b"".join(struct.pack("<h", (i // 480 + 1) * 50) for i in range(n))
with open(sys.argv[1], "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
    f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, 48000, 96000, 2, 16))
    f.write(b"data" + struct.pack("<I", len(data)) + data)
PY

# No session bus (no Secret Service) and no GPU library: the plain workspace.
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$sound" \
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
call '{"command":"import_media","source_path":"'"$work/numbered.wav"'","kind":"audio","batch_label":"Score"}'
media=$(status | python3 -c 'import json,sys; print(json.load(sys.stdin)["bin_media"][0]["id"])')
call '{"command":"add_clip","track_id":"'"$music_track"'","name":"score","source":{"source_kind":"media","media_id":"'"$media"'"},"start_frame":0,"duration_frames":144}'
# The desktop takes the agent's edit and makes the cut's mix before Play.
sleep 2

# The viewer's transport, where the workspace puts it in this 1360 x 860 window: Play (Pause
# while playing) and "Step +1s" beside it.
play_x=52 step_x=80 row_y=519
[ -s "$sound" ] || fail "the sound output was not opened on the disk driver: $(cat "$work/app.log")"
"$taps" "$display" 1 "click:$play_x,$row_y" || fail "the click could not be sent"
sleep 1.2
"$taps" "$display" 1 "click:$step_x,$row_y" || fail "the click could not be sent"
# Playing on for about 5 s, past the end: what the program starts meanwhile is looked at.
players=""
for _ in $(seq 1 12); do
  players+=$(pgrep -P "$prog_pid" -l 2>/dev/null || true)
  sleep 0.4
done
"$taps" "$display" 1 "click:$play_x,$row_y" || fail "the click could not be sent"
sleep 0.5

kill -0 "$prog_pid" 2>/dev/null || fail "orvane_app ended early: $(cat "$work/app.log")"
echo "$players" | grep -q ffplay && fail "a player process was started: $players"
[ -e "$project/media/cache/preview_audio.wav" ] && fail "a preview file was written"

python3 - "$sound" <<'PY'
import struct, sys
raw = open(sys.argv[1], "rb").read()
frames = struct.unpack("<%dh" % (len(raw) // 4 * 2), raw[: len(raw) // 4 * 4])
# Stereo: the mono music sits in the centre, alike on both sides.
s, right = frames[0::2], frames[1::2]
if s != right:
    sys.exit("FAIL: the centred mono music differs between the sides")
sounding = [i for i, v in enumerate(s) if v != 0]
if not sounding:
    sys.exit("FAIL: nothing was heard")
first, last = sounding[0], sounding[-1]
# From Play to Pause, no silence longer than 20 ms (a fade at the wrap is a few samples).
gap = run = 0
for v in s[first:last]:
    run = run + 1 if v == 0 else 0
    gap = max(gap, run)
if gap > 960:
    sys.exit("FAIL: the sound paused for %.0f ms while playing" % (gap / 48.0))
# Where each sample is in the cut: a block's level over 25.46 (50 x 0.72 for music, 3 dB down
# on each side in the centre) gives its number; a run of
# one level that follows the number before it begins a block. Runs shorter than 48 samples are
# left out: in a fade (at the clip's head and tail) the level changes every few samples.
def number(v):
    x = v / (50 * 0.72 * 0.70710677 * 32767 / 32768)
    c = round(x) - 1
    return c if 0 <= c < 600 and abs(x - (c + 1)) < 0.2 else None
runs, i = [], first
while i <= last:
    c, j = number(s[i]), i + 1
    while j <= last and s[j] == s[i]:
        j += 1
    runs.append((i, j, c))
    i = j
places = []  # (index in the file, sample of the cut) at each block start
for a, b in zip(runs, runs[1:]):
    if (a[2] is not None and b[2] is not None and a[1] == b[0] and b[2] == a[2] + 1
            and a[1] - a[0] >= 48 and b[1] - b[0] >= 48):
        places.append((b[0], b[2] * 480))
jumps = []
for (i0, p0), (i1, p1) in zip(places, places[1:]):
    moved = (p1 - p0) - (i1 - i0)  # beyond what the time between them explains
    if moved != 0:
        jumps.append((p0 + (i1 - i0), p1, moved))
forward = [j for j in jumps if 0.8 * 48000 <= j[2] <= 1.25 * 48000]
wraps = [j for j in jumps if j[0] >= 5.7 * 48000 and j[1] <= 0.3 * 48000]
others = [j for j in jumps if j not in forward and j not in wraps]
if len(forward) != 1:
    sys.exit("FAIL: %d jumps of about a second forward: %s" % (len(forward), jumps))
if not wraps:
    sys.exit("FAIL: the sound never wrapped to the cut's start: %s" % jumps)
if others:
    sys.exit("FAIL: the sound jumped where nothing asked it to: %s" % others)
print("heard %.2f s without a pause; +1 s moved the sound %.3f s; %d wrap(s)" %
      ((last - first) / 48000.0, forward[0][2] / 48000.0, len(wraps)))
PY
