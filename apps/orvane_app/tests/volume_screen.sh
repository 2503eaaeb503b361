#!/usr/bin/env bash
# End-to-end: a sound clip's volume line dragged with a real mouse under a private Xvfb
# (ov_volume_screen): one set_clip_gain when the drag ends, and Ctrl+Z takes it back.
#
#   volume_screen.sh VOLUME_SCREEN
set -euo pipefail
prog=$1

source "$(dirname "$0")/xvfb_lib.sh"

home="$work/home"
write_signed_in_config "$home"
rc=0
# No session bus: nothing can reach a keyring.
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
  timeout 200 "$prog" "$work" > "$work/volume.log" 2>&1 || rc=$?
cat "$work/volume.log"
[ "$rc" -eq 0 ] || fail "ov_volume_screen: status $rc"
