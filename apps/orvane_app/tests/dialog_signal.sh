#!/usr/bin/env bash
# End-to-end: the real orvane_app under a private Xvfb with a file dialog open whose chooser (a
# stand-in `yad` first on PATH) never answers, as a person who walked away from it. Clicks come
# from the XTest extension, as a person's mouse sends them.
#  1. The start screen's "Open Existing Project…", then SIGTERM.
#  2. The same dialog, then the window's close request (a window manager's close button).
# Each time the program ends with exit status 0 within a few seconds and the chooser it started
# is gone (killed and reaped). (Save Package's dialog: libs/app/tests/closing_test.cpp.)
#
#   dialog_signal.sh APP KEY_TAPS
set -euo pipefail
app=$1 taps=$2

source "$(dirname "$0")/xvfb_lib.sh"

# Where "Open Existing Project…" is on the 1360 × 860 window (the start screen's card is centred).
open_existing_at="click:660,264"

mkdir -p "$work/bin"
cat > "$work/bin/yad" <<EOF
#!/bin/sh
echo \$\$ >> "$work/yad.pids"
exec sleep 60
EOF
chmod +x "$work/bin/yad"

start_app() {  # name home [app-args...]
  local name=$1 home=$2; shift 2
  rm -f "$work/yad.pids"
  env -i PATH="$work/bin:$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
    "$app" "$@" > "$work/$name.log" 2>&1 &
  prog_pid=$!
}

# Waits up to 20 s for the stand-in chooser to start; its pid in $yad_pid.
wait_for_chooser() {  # what
  for _ in $(seq 1 400); do [ -s "$work/yad.pids" ] && break; sleep 0.05; done
  [ -s "$work/yad.pids" ] || fail "$1: the dialog never showed: $(cat "$work/$1.log")"
  yad_pid=$(head -n1 "$work/yad.pids")
}

# Ends the program (`signal` or `close`) and checks it ended cleanly within the bound, its
# chooser gone. Closing waits for nothing outside, so 5 s is generous even on a loaded machine;
# the chooser never answers, so a program that waits for it would still run 60 s later.
end_and_check() {  # what how
  local what=$1 how=$2 rc=0 began ended
  began=$(date +%s%N)
  if [ "$how" = signal ]; then kill -TERM "$prog_pid"; else "$taps" "$display" 1 close || fail "$what: no close"; fi
  (sleep 20; kill -KILL "$prog_pid") > /dev/null 2>&1 &
  local watchdog=$!
  wait "$prog_pid" || rc=$?
  ended=$(date +%s%N)
  kill "$watchdog" 2>/dev/null; wait "$watchdog" 2>/dev/null || true
  prog_pid=""
  local ms=$(( (ended - began) / 1000000 ))
  [ "$rc" = 0 ] || fail "$what: exit status $rc after $ms ms, not a clean close: $(cat "$work/$what.log")"
  [ "$ms" -lt 5000 ] || fail "$what: the program took $ms ms to end with the dialog open"
  kill -0 "$yad_pid" 2>/dev/null && fail "$what: the chooser outlived the program"
  echo "$what: ended in $ms ms"
}

for how in signal close; do
  home="$work/home-$how"; write_signed_in_config "$home"
  start_app "start-$how" "$home"
  sleep 2  # the first frames
  "$taps" "$display" 1 "$open_existing_at" || fail "start-$how: the click could not be sent"
  wait_for_chooser "start-$how"
  end_and_check "start-$how" "$how"
done
echo "an open file dialog holds neither the window nor its close"
