#!/usr/bin/env bash
# End-to-end: the real orvane_app under a private Xvfb, signed in to a live account whose tokens
# live in the keyring, on a session bus that accepts connections and never answers: every
# secret-tool call hangs there, as it does while a locked login keyring waits for its owner to
# answer the unlock prompt.
#  1. With a project named on the command line, the frames run at once: the project opens and
#     serves its socket. SIGTERM then ends the program through its clean close: exit status 0
#     and the socket file removed.
#  2. SIGTERM as soon as start-up has written the settings file: exit status 0 as well.
#
#   startup_signal.sh APP ORVANE
set -euo pipefail
app=$1 orvane=$2

source "$(dirname "$0")/xvfb_lib.sh"

# The silent bus: it takes every connection and says nothing.
bus="$work/silent-bus"
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(16)
held = []
while True:
    held.append(s.accept()[0])
' "$bus" &
bus_pid=$!
trap 'kill "$bus_pid" 2>/dev/null; wait "$bus_pid" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 1 100); do [ -S "$bus" ] && break; sleep 0.05; done
[ -S "$bus" ] || fail "the silent bus did not start"

start_app() {  # name home [app-args...]
  local name=$1 home=$2; shift 2
  env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$bus" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
    "$app" "$@" > "$work/$name.log" 2>&1 &
  prog_pid=$!
}

# SIGTERM, then the exit status in $rc (137 when the program had not ended 10 s later).
terminate() {
  kill -TERM "$prog_pid"
  (sleep 10; kill -KILL "$prog_pid") > /dev/null 2>&1 &
  local watchdog=$!
  rc=0
  wait "$prog_pid" || rc=$?
  kill "$watchdog" 2>/dev/null; wait "$watchdog" 2>/dev/null || true
  prog_pid=""
}

# 1. Frames run although the keyring would hang; SIGTERM closes cleanly.
home1="$work/home1"; write_signed_in_config "$home1"
project="$work/Night_Drive"
"$orvane" init "$project" "Night Drive" > /dev/null
start_app workspace "$home1" "$project"
for _ in $(seq 1 600); do [ -S "$project/.orvane.sock" ] && break; sleep 0.05; done
[ -S "$project/.orvane.sock" ] || fail "workspace: no frame ran while the keyring hangs: $(cat "$work/workspace.log")"
terminate
[ "$rc" = 0 ] || fail "workspace: SIGTERM gave exit status $rc, not a clean close: $(cat "$work/workspace.log")"
[ -e "$project/.orvane.sock" ] && fail "workspace: the socket file stayed after SIGTERM"

# 2. SIGTERM at start-up.
home2="$work/home2"; write_signed_in_config "$home2"
cfg="$home2/.config/Orvane/config.json"
start_app startup "$home2"
for _ in $(seq 1 600); do grep -q '"app_version": "0.1.0"' "$cfg" 2>/dev/null && break; sleep 0.02; done
grep -q '"app_version": "0.1.0"' "$cfg" || fail "startup: the settings were never renewed: $(cat "$work/startup.log")"
terminate
[ "$rc" = 0 ] || fail "startup: SIGTERM gave exit status $rc, not a clean close: $(cat "$work/startup.log")"
echo "a hanging keyring holds neither the window nor the close"
