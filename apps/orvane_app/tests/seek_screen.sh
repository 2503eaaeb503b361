#!/usr/bin/env bash
# End-to-end: clicks on the ruler while the cut is paused, sent through XTest to the program's
# own window under a private Xvfb (ov_seek_screen), with the viewer's picture read off the
# screen: the clicked frame itself shows, no picture of another shot stands in meanwhile, and a
# frame decoded while the window sleeps wakes it.
#
#   seek_screen.sh SEEK_SCREEN
set -euo pipefail
prog=$1

source "$(dirname "$0")/xvfb_lib.sh"

home="$work/home"
write_signed_in_config "$home"
# No session bus (no keyring) and no GPU library: the picture is shown as decoded.
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
  "$prog" "$work" > "$work/seek.log" 2>&1 || fail "$(cat "$work/seek.log")"
cat "$work/seek.log"
