#!/usr/bin/env bash
# End-to-end: the editor's keys pressed through XTest on the program's own window under a private
# Xvfb (ov_keys_screen): Space plays and pauses, J/K/L shuttle and step, I/O marks on the timeline
# and on a bin item, F10 and F9 edit them in, Shift+Delete closes up and Ctrl+Z takes each back.
#
#   keys_screen.sh KEYS_SCREEN
set -euo pipefail
prog=$1

source "$(dirname "$0")/xvfb_lib.sh"

home="$work/home"
write_signed_in_config "$home"
# No session bus (no keyring), no GPU library (the picture is shown as decoded), sound to a file.
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/sound.raw" \
  "$prog" "$work" > "$work/keys.log" 2>&1 || fail "$(cat "$work/keys.log")"
cat "$work/keys.log"
