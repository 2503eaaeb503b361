#!/usr/bin/env bash
# End-to-end: the program's workspace under a private Xvfb (ov_rates_screen) over a 24 fps cut of
# files at 30, 25 and 29.97 fps: the viewer's pictures read off the screen, paused and playing,
# and the agent's export_cut, are each file's frames at their instants (see rates_screen.cpp).
#
#   rates_screen.sh RATES_SCREEN
set -euo pipefail
prog=$1

source "$(dirname "$0")/xvfb_lib.sh"

home="$work/home"
write_signed_in_config "$home"
rc=0
# No session bus: nothing can reach a keyring.
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  timeout 400 "$prog" "$work" > "$work/cut.log" 2>&1 || rc=$?
cat "$work/cut.log"
[ "$rc" -eq 0 ] || fail "ov_rates_screen: status $rc"
