#!/usr/bin/env bash
# End-to-end: the inspector's Speed field on the real orvane_app under a private Xvfb, driven by
# a real mouse and keyboard (XTest). An agent lays a shot with sound on the Video track; the
# person clicks its card on the timeline, drags the Speed field from 1x to 2x over eight pointer
# moves, and lets go: exactly one set_clip_speed, the person's, and the clip plays at 2.0 (read
# back with `orvane status` and from the project's history). Then Ctrl+Z: the clip is back at
# 1.0 and the entry is undone.
#
#   speed_field_screen.sh APP KEY_TAPS ORVANE
set -euo pipefail
app=$1 taps=$2 orvane=$3

source "$(dirname "$0")/xvfb_lib.sh"

home="$work/home"; write_signed_in_config "$home"
project="$work/Night_Drive"
"$orvane" init "$project" "Night Drive" > /dev/null
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x36:rate=24:duration=2 \
  -f lavfi -i sine=frequency=440:duration=2 -shortest -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/shot.mp4"

# No session bus (no Secret Service) and no GPU library: the plain workspace.
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
  "$app" "$project" > "$work/app.log" 2>&1 &
prog_pid=$!
for _ in $(seq 1 400); do [ -S "$project/.orvane.sock" ] && break; sleep 0.05; done
[ -S "$project/.orvane.sock" ] || fail "the project socket was not served: $(cat "$work/app.log")"

# The agent's shot: frames 0 to 95 of the Video track.
python3 - "$project/.orvane.sock" "$work/shot.mp4" > "$work/agent.log" 2>&1 <<'PY' || fail "the agent's shot: $(cat "$work/agent.log")"
import json, socket, sys
sock_path, video = sys.argv[1:3]
s = socket.socket(socket.AF_UNIX)
s.connect(sock_path)
s.settimeout(60)
lines = s.makefile("r", encoding="utf-8")
def call(i, name, arguments):
    s.sendall((json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                           "params": {"name": name, "arguments": arguments}}) + "\n").encode())
    for line in lines:
        v = json.loads(line)
        if v.get("id") == i:
            assert not v["result"].get("isError"), v
            return json.loads(v["result"]["content"][0]["text"])
s.sendall(b'{"agent_id":"editor"}\n')
state = call(1, "get_project_state", {})
track = next(t for ts in state["tracks_by_timeline"].values() for t in ts if t["kind"] == "video")
media = call(2, "execute_command", {"payload": {"command": "import_media", "source_path": video, "kind": "video",
                                                "batch_label": None}})["data"]["id"]
call(3, "execute_command", {"payload": {"command": "add_clip", "track_id": track["id"], "name": "shot",
                                        "source": {"source_kind": "media", "media_id": media},
                                        "start_frame": 0, "duration_frames": 96}})
PY

speed() {
  "$orvane" status "$project" |
    python3 -c 'import json,sys; print(next(c["speed"] for cs in json.load(sys.stdin)["clips_by_timeline"].values() for c in cs))'
}
# "entries undone" of set_clip_speed in the project's history, and whose they are.
speed_history() {
  python3 - "$project/project.db" <<'PY'
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT actor_json, reverted FROM history_entries WHERE command_name = 'set_clip_speed'").fetchall()
actors = sorted({json.loads(a).get("type", "?") for a, _ in rows})
print(len(rows), sum(r for _, r in rows), ",".join(actors) or "-")
PY
}
# Waits up to 30 s for the clip's speed to read $1.
await_speed() {  # want what
  local got="" until=$((SECONDS + 30))
  while :; do
    got=$(speed)
    [ "$got" = "$1" ] || [ "$SECONDS" -ge "$until" ] && break
    sleep 0.2
  done
  [ "$got" = "$1" ] || fail "$2: the clip's speed is $got, expected $1"
}

# Where the workspace puts them in this 1360 x 860 window: the shot's card on the Video rail,
# and, once it is selected, the inspector's Speed strip (1.00x at its left fifth, 2.00x at
# 46.7 % of its width).
card_x=280 card_y=734
strip_y=652 strip_1x=1118 strip_2x=1195
sleep 1  # the agent's clip is drawn
"$taps" "$display" 1 "click:$card_x,$card_y" @500 "drag:$strip_1x,$strip_y,$strip_2x,$strip_y" ||
  fail "the pointer could not be moved"
await_speed 2.0 "the Speed field dragged to 2x"
sleep 1
[ "$(speed_history)" = "1 0 human" ] || fail "the drag left $(speed_history) (set_clip_speed entries, undone, actors), expected one of the person's"

"$taps" "$display" 1 ctrl+z || fail "the keys could not be sent"
await_speed 1.0 "Ctrl+Z after the drag"
[ "$(speed_history)" = "1 1 human" ] || fail "Ctrl+Z left $(speed_history) (set_clip_speed entries, undone, actors)"

kill -0 "$prog_pid" 2>/dev/null || fail "orvane_app ended early: $(cat "$work/app.log")"
echo "one drag of the Speed field is one set_clip_speed, and Ctrl+Z takes it back"
