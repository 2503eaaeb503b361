#!/usr/bin/env bash
# End-to-end: the real orvane_app under a private Xvfb, three times.
#  1. A first start with no settings folder, GPU on: the sign-in screen; config.json is created
#     (mode 0600, no session, no recent projects).
#  2. A start with a stored session and no usable GPU: the start screen; the session's
#     last_opened_at is renewed and no token is written to the file.
#  3. The same session with a small project named on the command line: the workspace on it
#     (top bar, viewer, lower and right panels); an agent's `orvane mcp` forwarded through the
#     project socket edits it while it is open, and the socket goes when the program ends.
# Each screen is compared with its reference picture within a tolerance.
#
#   first_screen.sh APP SCREEN_CHECK REFERENCE_DIR ORVANE [--update]
# --update rewrites the reference pictures (after a deliberate change of these screens).
set -euo pipefail
app=$1 check=$2 refs=$3 orvane=$4 update=${5:-}

source "$(dirname "$0")/xvfb_lib.sh"

start_app() {  # name home [app-args...] -- extra-env...
  local name=$1 home=$2; shift 2
  local app_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do app_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  # No session bus: the key store finds no Secret Service (and nothing is autolaunched).
  env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$@" \
    "$app" "${app_args[@]}" > "$work/$name.log" 2>&1 &
  prog_pid=$!
}

check_screen() {  # name
  local name=$1
  local args=("$display" "$work/$name.png" "$refs/$name.png" --timeout-ms 60000)
  [ "$update" = "--update" ] && args+=(--update)
  local rc=0
  "$check" "${args[@]}" || rc=$?
  kill -0 "$prog_pid" 2>/dev/null || fail "$name: orvane_app ended early: $(cat "$work/$name.log")"
  return $rc
}

stop_app() {
  kill "$prog_pid"; wait "$prog_pid" 2>/dev/null || true; prog_pid=""
}

run_case() {  # name home extra-env...
  local name=$1 home=$2; shift 2
  start_app "$name" "$home" -- "$@"
  local rc=0
  check_screen "$name" || rc=$?
  stop_app
  if [ "$rc" -ne 0 ]; then
    keep_failed_screen "$name"
    fail "$name: screen differs from $refs/$name.png (saved as ${OV_TEST_OUTPUT:-/tmp}/orvane_app_$name.png)"
  fi
}

# 1. First start: no settings folder at all.
home1="$work/home1"; mkdir -p "$home1"
run_case sign_in "$home1"
cfg="$home1/.config/Orvane/config.json"
[ -f "$cfg" ] || fail "config.json was not created"
[ "$(stat -c %a "$cfg")" = 600 ] || fail "config.json has mode $(stat -c %a "$cfg")"
expected=$'{\n  "session": null,\n  "recent_projects": []\n}'
[ "$(cat "$cfg")" = "$expected" ] || fail "first config.json is: $(cat "$cfg")"

# 2. A stored session, no usable GPU.
home2="$work/home2"; mkdir -p "$home2/.config/Orvane"
cat > "$home2/.config/Orvane/config.json" <<'JSON'
{
  "session": {
    "email": "director@example.com",
    "user_id": "user-1",
    "signed_up_at": "2026-01-02T03:04:05Z",
    "last_opened_at": "2026-01-02T03:04:05Z",
    "app_version": "0.0.9",
    "terms_accepted": true,
    "offline_token": "ovoffln_0123456789abcdef0123456789abcdef",
    "access_token": null,
    "refresh_token": null,
    "share_friction_signals": true,
    "is_live_supabase": true
  },
  "recent_projects": [
    "/home/director/Films/Night_Drive",
    "/home/director/Films/Storm_Courier"
  ]
}
JSON
run_case start_screen "$home2" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so
cfg="$home2/.config/Orvane/config.json"
grep -q '"app_version": "0.1.0"' "$cfg" || fail "app_version not renewed: $(cat "$cfg")"
grep -q '"last_opened_at": "2026-01-02T03:04:05Z"' "$cfg" && fail "last_opened_at not renewed"
grep -q '"access_token": null' "$cfg" || fail "a token reached the file"
# 3. The workspace on a small project, edited live by an agent through the project socket.
home3="$work/home3"; mkdir -p "$home3/.config/Orvane"
cp "$home2/.config/Orvane/config.json" "$home3/.config/Orvane/config.json"
project="$work/Night_Drive"
"$orvane" init "$project" "Night Drive" "A courier outruns a storm" > /dev/null
start_app workspace "$home3" "$project" -- OV_WEBGPU_LIB=/nonexistent/libwebgpu.so
for _ in $(seq 1 200); do [ -S "$project/.orvane.sock" ] && break; sleep 0.05; done
[ -S "$project/.orvane.sock" ] || fail "workspace: the project socket was not served: $(cat "$work/workspace.log")"
[ "$(stat -c %a "$project/.orvane.sock")" = 600 ] || fail "workspace: socket mode $(stat -c %a "$project/.orvane.sock")"
timeline=$("$orvane" status "$project" | python3 -c 'import json,sys; print(json.load(sys.stdin)["timelines"][0]["id"])')
# An agent through `orvane mcp`: forwarded to the open program, whose hub takes the marker.
agent_out=$(printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"execute_command","arguments":{"payload":{"command":"add_marker","timeline_id":"'"$timeline"'","frame":48,"label":"storm hits","color":"#4a9eff"}}}}' \
  | timeout 60 "$orvane" mcp "$project" --agent-id scout)
echo "$agent_out" | grep -q '"id":2' || fail "workspace: no answer from the forwarded agent: $agent_out"
echo "$agent_out" | grep -q 'isError":true' && fail "workspace: the agent's command failed: $agent_out"
# The agent has gone: give the program a poll or two to show it before the picture is taken.
sleep 3
rc=0
check_screen workspace || rc=$?
stop_app
[ -e "$project/.orvane.sock" ] && fail "workspace: the socket file stayed after the program ended"
"$orvane" status "$project" | grep -q '"storm hits"' || fail "workspace: the agent's marker is not in the project"
if [ "$rc" -ne 0 ]; then
  keep_failed_screen workspace
  fail "workspace: screen differs from $refs/workspace.png (saved as ${OV_TEST_OUTPUT:-/tmp}/orvane_app_workspace.png)"
fi
echo "first screens match"
