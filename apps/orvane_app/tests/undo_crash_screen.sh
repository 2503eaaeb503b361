#!/usr/bin/env bash
# End-to-end: an agent's task of 3,000 markers, one undo batch, taken back with Ctrl+Z and
# brought back with Ctrl+Shift+Z on the real orvane_app under a private Xvfb (keys from XTest, as
# a person's keyboard sends them), the program killed with SIGKILL half-way through each (a test
# switch kills it after 1,500 entries). After each kill the project is read again: the batch is
# as it was before the key, every marker there or none, every entry active or every one undone,
# and the next start's one Ctrl+Z (or Ctrl+Shift+Z) takes all of it.
#
#   undo_crash_screen.sh APP KEY_TAPS ORVANE
set -euo pipefail
app=$1 taps=$2 orvane=$3

source "$(dirname "$0")/xvfb_lib.sh"

entries=3000
home="$work/home"; write_signed_in_config "$home"
project="$work/Night_Drive"
"$orvane" init "$project" "Night Drive" > /dev/null
timeline=$("$orvane" status "$project" | python3 -c 'import json,sys; print(json.load(sys.stdin)["timelines"][0]["id"])')

python3 - "$timeline" "$entries" > "$work/task.jsonl" <<'PY'
import json, sys
timeline, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    print(json.dumps({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call",
                      "params": {"name": "execute_command",
                                 "arguments": {"undo_batch_id": "ubatch_scout_task",
                                               "payload": {"command": "add_marker", "timeline_id": timeline,
                                                           "frame": i, "label": "beat", "color": "#4a9eff"}}}}))
PY
timeout 120 "$orvane" mcp "$project" --agent-id scout < "$work/task.jsonl" > "$work/task.out"
grep -q 'isError":true' "$work/task.out" && fail "the agent's task failed: $(grep -m1 'isError":true' "$work/task.out")"

# "markers active reverted", read from the database as the next opening finds it.
tally() {
  python3 - "$project/project.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
markers = db.execute("SELECT COUNT(*) FROM markers").fetchone()[0]
active = db.execute("SELECT COUNT(*) FROM history_entries WHERE reverted = 0").fetchone()[0]
reverted = db.execute("SELECT COUNT(*) FROM history_entries WHERE reverted = 1").fetchone()[0]
print(markers, active, reverted)
PY
}
expect_tally() {  # want what
  local got; got=$(tally)
  [ "$got" = "$1" ] || fail "$2: markers, active and undone entries are $got, expected $1"
}
# Waits up to 60 s for the tally to reach $1 (a whole undo or redo under the program).
await_tally() {  # want what
  local got="" until=$((SECONDS + 60))
  while :; do
    got=$(tally)
    [ "$got" = "$1" ] || [ "$SECONDS" -ge "$until" ] && break
    sleep 0.2
  done
  [ "$got" = "$1" ] || fail "$2: markers, active and undone entries are $got, expected $1"
}

start_app() {  # name [kill-at]
  rm -f "$project/.orvane.sock"
  env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
    OV_TEST_KILL_AT="${2:-}" "$app" "$project" > "$work/$1.log" 2>&1 &
  prog_pid=$!
  for _ in $(seq 1 400); do [ -S "$project/.orvane.sock" ] && break; sleep 0.05; done
  [ -S "$project/.orvane.sock" ] || fail "$1: the project socket was not served: $(cat "$work/$1.log")"
}
# The key, then the program's end by the test switch's SIGKILL (exit status 137).
tap_and_expect_kill() {  # name chord
  "$taps" "$display" 1 "$2" || fail "$1: the keys could not be sent"
  (sleep 60; kill -KILL "$prog_pid") > /dev/null 2>&1 &
  local watchdog=$! rc=0
  wait "$prog_pid" || rc=$?
  kill "$watchdog" 2>/dev/null; wait "$watchdog" 2>/dev/null || true
  prog_pid=""
  [ "$rc" = 137 ] || fail "$1: the program ended with status $rc, not killed part way: $(cat "$work/$1.log")"
}
stop_app() {
  kill -TERM "$prog_pid"
  wait "$prog_pid" || true
  prog_pid=""
}

expect_tally "$entries $entries 0" "the agent's task"

start_app undo-killed "undo_entry:1500"
tap_and_expect_kill undo-killed ctrl+z
expect_tally "$entries $entries 0" "Ctrl+Z killed part way"

start_app undo
"$taps" "$display" 1 ctrl+z || fail "the keys could not be sent"
await_tally "0 0 $entries" "one Ctrl+Z after the kill"
stop_app

start_app redo-killed "redo_entry:1500"
tap_and_expect_kill redo-killed ctrl+shift+z
expect_tally "0 0 $entries" "Ctrl+Shift+Z killed part way"

start_app redo
"$taps" "$display" 1 ctrl+shift+z || fail "the keys could not be sent"
await_tally "$entries $entries 0" "one Ctrl+Shift+Z after the kill"
stop_app
echo "an undo or redo killed part way leaves the batch whole, and one key then takes all of it"
