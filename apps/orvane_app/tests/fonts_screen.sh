#!/usr/bin/env bash
# End-to-end: an agent's marker brings hanzi the open project never showed (ov_fonts_screen, in
# the program's own window under a private Xvfb). The frames go on while their glyphs are built,
# showing boxes, and then show the letters.
#
#   fonts_screen.sh FONTS_SCREEN
set -euo pipefail
prog=$1

source "$(dirname "$0")/xvfb_lib.sh"

home="$work/home"
write_signed_in_config "$home"
# No session bus: nothing can reach a keyring.
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
  "$prog" "$work" > "$work/fonts.log" 2>&1 || fail "$(cat "$work/fonts.log")"
cat "$work/fonts.log"
