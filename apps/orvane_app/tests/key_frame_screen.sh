#!/usr/bin/env bash
# End-to-end: the transport's keys sent through XTest to the program's own window under a
# private Xvfb while the cut is paused (ov_key_frame_screen): each is answered in the first frame
# drawn after it reached the window, edit points (Down, Up) included.
#
#   key_frame_screen.sh KEY_FRAME_SCREEN
set -euo pipefail
prog=$1

source "$(dirname "$0")/xvfb_lib.sh"

home="$work/home"
write_signed_in_config "$home"
# No session bus (no keyring) and no GPU library: the picture is shown as decoded.
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OV_KEY_FRAME_TRACE="${OV_KEY_FRAME_TRACE:-}" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
  "$prog" "$work" > "$work/keys.log" 2>&1 || fail "$(cat "$work/keys.log")"
cat "$work/keys.log"
