#!/usr/bin/env bash
# End-to-end: quick key taps from a real keyboard (XTest) on the real orvane_app under a private
# Xvfb. An agent adds four markers through the project socket, each its own undo step; then
# Ctrl+Z is tapped three times and Ctrl+Shift+Z once, every key event 1 ms after the one before,
# so each tap is over before the program draws its next frame. Each tap must act exactly once:
# read back with `orvane status`, one marker is left after the undos and two after the redo.
# Then the cut plays (its Play button clicked; its sound starts, which SDL's disk driver writes
# to a file) and Ctrl+Shift+Z is rolled over: Ctrl and Shift held for a few frames, then Z down, Shift up
# and Z up 1 ms apart. The Z press was made with Shift held: one redo, three markers.
#
#   key_taps_screen.sh APP KEY_TAPS ORVANE
set -euo pipefail
app=$1 taps=$2 orvane=$3

source "$(dirname "$0")/xvfb_lib.sh"

home="$work/home"; write_signed_in_config "$home"
project="$work/Night_Drive"
"$orvane" init "$project" "Night Drive" > /dev/null

# No session bus (no Secret Service) and no GPU library: the plain workspace.
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/sound.raw" \
  "$app" "$project" > "$work/app.log" 2>&1 &
prog_pid=$!
for _ in $(seq 1 200); do [ -S "$project/.orvane.sock" ] && break; sleep 0.05; done
[ -S "$project/.orvane.sock" ] || fail "the project socket was not served: $(cat "$work/app.log")"

markers() {
  "$orvane" status "$project" |
    python3 -c 'import json,sys; print(sum(len(m) for m in json.load(sys.stdin)["markers_by_timeline"].values()))'
}
# Waits up to 30 s for the marker count to reach $1, then checks it stays there.
expect_markers() {
  local want=$1 what=$2 got="" until=$((SECONDS + 30))
  while :; do
    got=$(markers)
    [ "$got" = "$want" ] || [ "$SECONDS" -ge "$until" ] && break
    sleep 0.2
  done
  [ "$got" = "$want" ] || fail "$what: $got markers, expected $want (taps lost)"
  sleep 1
  got=$(markers)
  [ "$got" = "$want" ] || fail "$what: $got markers after a second, expected $want (a tap acted twice)"
}

timeline=$("$orvane" status "$project" | python3 -c 'import json,sys; print(json.load(sys.stdin)["timelines"][0]["id"])')
music_track=$("$orvane" status "$project" | python3 -c '
import json,sys
s = json.load(sys.stdin)
print(next(t["id"] for ts in s["tracks_by_timeline"].values() for t in ts if t["kind"] == "music"))')
requests='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}'
# A sound on the cut, so that playing it starts the preview sound.
requests+=$'\n''{"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"execute_command","arguments":{"payload":{"command":"add_clip","track_id":"'"$music_track"'","name":"hit","source":{"source_kind":"title","text":"sfx:boom"},"start_frame":0,"duration_frames":240}}}}'
for i in 1 2 3 4; do
  requests+=$'\n''{"jsonrpc":"2.0","id":'$((i + 1))',"method":"tools/call","params":{"name":"execute_command","arguments":{"payload":{"command":"add_marker","timeline_id":"'"$timeline"'","frame":'$((i * 24))',"label":"beat '$i'","color":"#4a9eff"}}}}'
done
agent_out=$(printf '%s\n' "$requests" | timeout 60 "$orvane" mcp "$project" --agent-id scout)
echo "$agent_out" | grep -q '"id":5' || fail "no answer from the forwarded agent: $agent_out"
echo "$agent_out" | grep -q 'isError":true' && fail "the agent's command failed: $agent_out"
expect_markers 4 "the agent's markers"

"$taps" "$display" 1 ctrl+z ctrl+z ctrl+z || fail "the taps could not be sent"
expect_markers 1 "three Ctrl+Z taps"
"$taps" "$display" 1 ctrl+shift+z || fail "the taps could not be sent"
expect_markers 2 "one Ctrl+Shift+Z tap"

# The viewer's Play button, where the workspace puts it in this 1360 x 860 window.
play_x=52 play_y=519
"$taps" "$display" 1 "click:$play_x,$play_y" || fail "the click could not be sent"
# The output writes silence while it rests: the cut plays once something else is written.
sounding() { python3 -c 'import sys; sys.exit(0 if any(open(sys.argv[1], "rb").read()) else 1)' "$work/sound.raw"; }
for _ in $(seq 1 300); do sounding && break; sleep 0.1; done
sounding || fail "the cut did not start playing (no sound heard)"
"$taps" "$display" 1 +ctrl +shift @400 +z -shift -z @400 -ctrl || fail "the keys could not be sent"
expect_markers 3 "Ctrl+Shift+Z rolled over (Shift up before Z) while the cut plays"

kill -0 "$prog_pid" 2>/dev/null || fail "orvane_app ended early: $(cat "$work/app.log")"
echo "every quick tap acted once"
