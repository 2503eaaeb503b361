#!/usr/bin/env bash
# End-to-end: a cut of graded and titled shots played in the program's own window under a
# private Xvfb (ov_play_screen), every picture read off the screen: composed ahead of the
# playhead, every frame of every shot shown.
#
#   play_screen.sh PLAY_SCREEN
set -euo pipefail
prog=$1

source "$(dirname "$0")/xvfb_lib.sh"

home="$work/home"
write_signed_in_config "$home"
# No session bus (no keyring); the picture engine grades on the GPU library when it is there.
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$prog" "$work" > "$work/play.log" 2>&1 || fail "$(cat "$work/play.log")"
cat "$work/play.log"
