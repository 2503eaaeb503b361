#!/usr/bin/env python3
"""A short scripted agent session through `orvane mcp`, printing every line that passes.

Usage: agent_session.py ORVANE_BINARY PROJECT_FOLDER [PAUSE_SECONDS [on-open-timeline [CLIP]]]

The agent builds a rough cut in one undo batch (a timeline, two tracks, two title clips),
adds a stray clip and a marker in a second batch, undoes that second batch with one
`undo_last`, and reads the project state back. Exits non-zero when any answer is not what a
working server gives. With PAUSE_SECONDS it waits that long before each tool call, so that a
person watching the desktop program can see each edit arrive; with "on-open-timeline" as well it
builds the cut on the project's first timeline (the one the desktop program shows on opening)
instead of a new one; with a CLIP (a video file) it first imports that into the bin and places
it on that timeline's video track, so the viewer has a picture to play under the titles.
"""
import json
import subprocess
import sys
import time

LONG = 400  # received lines longer than this are shortened in the printout


def show(prefix, line):
    if len(line) > LONG:
        line = f"{line[:LONG]}... ({len(line)} bytes)"
    print(f"{prefix} {line}", flush=True)


class Session:
    def __init__(self, orvane, project, pause=0.0):
        self.pause = pause
        self.proc = subprocess.Popen(
            [orvane, "mcp", project, "--agent-id", "demo-agent"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")
        self.next_id = 1
        self.events = 0

    def _read_line(self):
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit("orvane mcp ended before answering")
        return line.rstrip("\n")

    def request(self, method, params=None):
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            msg["params"] = params
        self.next_id += 1
        line = json.dumps(msg, separators=(",", ":"))
        show("->", line)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            reply = self._read_line()
            value = json.loads(reply)
            if "id" not in value:
                self.events += 1
                show("<- (event)", reply)
                continue
            show("<-", reply)
            if value["id"] != msg["id"]:
                raise SystemExit(f"answer to {value['id']} where {msg['id']} was expected")
            if "error" in value:
                raise SystemExit(f"{method} failed: {value['error']}")
            return value["result"]

    def tool(self, name, arguments):
        if self.pause > 0:
            time.sleep(self.pause)
        result = self.request("tools/call", {"name": name, "arguments": arguments})
        text = result["content"][0]["text"]
        if result.get("isError"):
            raise SystemExit(f"{name} failed: {text}")
        return json.loads(text)

    def command(self, batch, payload):
        return self.tool("execute_command", {"undo_batch_id": batch, "payload": payload})["data"]

    def close(self):
        self.proc.stdin.close()
        for rest in self.proc.stdout:
            self.events += 1
            show("<- (event)", rest.rstrip("\n"))
        return self.proc.wait()


def main():
    if len(sys.argv) not in (3, 4, 5, 6) or (len(sys.argv) >= 5 and sys.argv[4] != "on-open-timeline"):
        raise SystemExit(__doc__)
    s = Session(sys.argv[1], sys.argv[2], float(sys.argv[3]) if len(sys.argv) >= 4 else 0.0)
    on_open_timeline = len(sys.argv) >= 5
    clip = sys.argv[5] if len(sys.argv) == 6 else None

    info = s.request("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                    "clientInfo": {"name": "demo", "version": "1"}})
    print(f"   server: {info['serverInfo']['name']} {info['serverInfo']['version']}")
    tools = s.request("tools/list")["tools"]
    print(f"   tools: {', '.join(t['name'] for t in tools)}")

    print("\n== Rough cut, one undo batch")
    if on_open_timeline:
        timeline = s.tool("get_project_state", {})["timelines"][0]
    else:
        timeline = s.command("rough-cut", {"command": "create_timeline", "name": "Trailer"})
    placed = 0
    if clip:
        state = s.tool("get_project_state", {})
        picture = next(t for t in state["tracks_by_timeline"][timeline["id"]] if t["kind"] == "video")
        media = s.command("rough-cut", {"command": "import_media", "source_path": clip, "kind": "video"})
        s.command("rough-cut", {"command": "add_clip", "track_id": picture["id"], "name": "storm plate",
                                "source": {"source_kind": "media", "media_id": media["id"]},
                                "start_frame": 0, "duration_frames": 144})
        placed = 1
    video = s.command("rough-cut", {"command": "add_track", "timeline_id": timeline["id"],
                                    "name": "Titles", "kind": "titles", "order_index": 0})
    for start, text in ((0, "A COURIER"), (48, "OUTRUNS A STORM")):
        s.command("rough-cut", {"command": "add_clip", "track_id": video["id"], "name": text,
                                "source": {"source_kind": "title", "text": text},
                                "start_frame": start, "duration_frames": 48})

    print("\n== A second batch, then undo it")
    s.command("extra", {"command": "add_clip", "track_id": video["id"], "name": "stray",
                        "source": {"source_kind": "title", "text": "stray"},
                        "start_frame": 96, "duration_frames": 12})
    s.command("extra", {"command": "add_marker", "timeline_id": timeline["id"], "frame": 96,
                        "label": "check", "color": "#ff0000"})
    undone = s.tool("undo_last", {})
    print(f"   undo_last reverted {undone['reverted_entries']} entries")

    print("\n== Project state")
    state = s.tool("get_project_state", {})
    clips = state["clips_by_timeline"][timeline["id"]]
    markers = state["markers_by_timeline"][timeline["id"]]
    print(f"   timelines: {[t['name'] for t in state['timelines']]}")
    print(f"   clips on {timeline['name']}: {[c['name'] for c in clips]}, markers: {len(markers)}")
    print(f"   connected agents: {[a['agent_id'] for a in state['connected_agents']]}")

    status = s.close()
    print(f"\n== orvane mcp exited with status {status} after {s.events} event notifications")
    if undone["reverted_entries"] != 2 or len(clips) != 2 + placed or markers or status != 0:
        raise SystemExit("the session did not end as expected")


if __name__ == "__main__":
    main()
