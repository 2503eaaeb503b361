#!/usr/bin/env bash
# End-to-end: the real orvane_app under a private Xvfb, with a project open and an agent on its
# socket whose cut export is stuck in its encoder (an ffmpeg on the program's PATH that only
# sleeps). SIGTERM then ends the program promptly and cleanly: exit status 0 well before the
# encoder would have finished, the encoder killed, no export left, and the agent answered that
# the program closed. (Pictures are decoded in the program; the encoder is the child an agent's
# call waits on.)
#
#   close_during_call.sh APP ORVANE
set -euo pipefail
app=$1 orvane=$2

source "$(dirname "$0")/xvfb_lib.sh"

# The stuck encoder: once the agent has set its stage (the file "stick"), an encode of raw
# pictures from a pipe notes its process id and sleeps far longer than the close may take;
# every other run is the real ffmpeg.
real_ffmpeg=$(command -v ffmpeg) || fail "ffmpeg is not installed"
fake="$work/fake-bin"
mkdir -p "$fake"
cat > "$fake/ffmpeg" <<SH
#!/bin/sh
if [ -e "$work/stick" ]; then
  case "\$*" in
    *rawvideo*pipe:0*)
      echo \$\$ > "$work/decoder.pid"
      exec sleep 60 ;;
  esac
fi
exec "$real_ffmpeg" "\$@"
SH
chmod +x "$fake/ffmpeg"

home="$work/home"; write_signed_in_config "$home"
project="$work/Night_Drive"
"$orvane" init "$project" "Night Drive" > /dev/null
# A real little video to import (made with the real ffmpeg, before the program runs).
ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=red:size=64x36:rate=24:duration=2 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/red.mp4"

env -i PATH="$fake:$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  "$app" "$project" > "$work/app.log" 2>&1 &
prog_pid=$!
for _ in $(seq 1 600); do [ -S "$project/.orvane.sock" ] && break; sleep 0.05; done
[ -S "$project/.orvane.sock" ] || fail "the project socket never appeared: $(cat "$work/app.log")"

# The agent: puts the video on the cut, asks for an export of it, and writes the answer it gets.
python3 - "$project/.orvane.sock" "$work/red.mp4" "$work/answer.json" "$work/stick" > "$work/agent.log" 2>&1 <<'PY' &
import json, socket, sys, time
sock_path, video, out, stick = sys.argv[1:5]
s = socket.socket(socket.AF_UNIX)
s.connect(sock_path)
s.settimeout(120)
lines = s.makefile("r", encoding="utf-8")
def call(i, name, arguments):
    s.sendall((json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                           "params": {"name": name, "arguments": arguments}}) + "\n").encode())
def answer(i):
    for line in lines:
        v = json.loads(line)
        if v.get("id") == i:
            return v
    return None
def text(v):
    return v["result"]["content"][0]["text"]
s.sendall(b'{"agent_id":"closing-test"}\n')
call(1, "get_project_state", {})
state = json.loads(text(answer(1)))
track = next(t for ts in state["tracks_by_timeline"].values() for t in ts if t["kind"] == "video")
call(2, "execute_command", {"payload": {"command": "import_media", "source_path": video, "kind": "video",
                                        "batch_label": None}})
media = json.loads(text(answer(2)))["data"]["id"]
call(3, "execute_command", {"payload": {"command": "add_clip", "track_id": track["id"], "name": "red",
                                        "source": {"source_kind": "media", "media_id": media},
                                        "start_frame": 0, "duration_frames": 48}})
answer(3)
# The program's thumbnails of the new clip are made by now.
time.sleep(2)
open(stick, "w").close()
call(4, "export_cut", {"max_frames": 48, "width": 64, "height": 36})
v = answer(4)
with open(out, "w") as f:
    json.dump(v, f)
PY
agent_pid=$!

for _ in $(seq 1 600); do [ -s "$work/decoder.pid" ] && break; sleep 0.05; done
[ -s "$work/decoder.pid" ] || fail "the export never reached its encoder: $(cat "$work/agent.log") $(cat "$work/app.log")"
decoder=$(cat "$work/decoder.pid")

kill -TERM "$prog_pid"
(sleep 15; kill -KILL "$prog_pid") > /dev/null 2>&1 &
watchdog=$!
rc=0
wait "$prog_pid" || rc=$?
kill "$watchdog" 2>/dev/null; wait "$watchdog" 2>/dev/null || true
prog_pid=""
[ "$rc" = 0 ] || fail "SIGTERM during the agent's call gave exit status $rc, not a prompt clean close: $(cat "$work/app.log")"
kill -0 "$decoder" 2>/dev/null && { kill "$decoder"; fail "the encoder outlived the program"; }

wait "$agent_pid" || fail "the agent got no answer: $(cat "$work/agent.log")"
python3 - "$work/answer.json" <<'PY' || fail "the agent was not told the program closed: $(cat "$work/answer.json")"
import json, sys
v = json.load(open(sys.argv[1]))
assert v["result"]["isError"] is True
assert v["result"]["content"][0]["text"] == "Stopped: Orvane closed before this call finished; nothing of it was kept."
PY
left=$(ls -A "$project/media/cache" 2>/dev/null | grep 'cut' || true)
[ -z "$left" ] || fail "the export left: $left"
echo "closing the program stops the agent's call, reaps its encoder and tells the agent"
