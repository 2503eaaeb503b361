#!/usr/bin/env bash
# End-to-end: editing gestures on the timeline (ripple with Alt and Ctrl+Z, roll, a fade
# handle, Ctrl+T on a cut, a two-clip move) sent through XTest to the program's own window
# under a private Xvfb (ov_timeline_gestures_screen), each read back from the project.
#
#   timeline_gestures_screen.sh GESTURES_SCREEN
set -euo pipefail
prog=$1

source "$(dirname "$0")/xvfb_lib.sh"

home="$work/home"
write_signed_in_config "$home"
# No session bus (no keyring) and no GPU library.
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
  "$prog" "$work" > "$work/gestures.log" 2>&1 || fail "$(cat "$work/gestures.log")"
cat "$work/gestures.log"
