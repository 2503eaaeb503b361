#!/usr/bin/env bash
# End-to-end: the Project menu's Deliver… clicked with a real mouse under a private Xvfb
# (ov_deliver_screen): In to Out delivered as H.264, a delivery cancelled, and the window closed
# during one. The chooser is a stand-in `yad` first on PATH that answers the path the test wrote
# in chooser-answer, as a person typing it would; once the program is gone, no encoder of its
# own may still run.
#
#   deliver_screen.sh DELIVER_SCREEN
set -euo pipefail
prog=$1

source "$(dirname "$0")/xvfb_lib.sh"

home="$work/home"
write_signed_in_config "$home"
mkdir -p "$work/bin"
cat > "$work/bin/yad" <<YAD
#!/bin/sh
cat "$work/chooser-answer"
YAD
chmod +x "$work/bin/yad"
rc=0
# No session bus: nothing can reach a keyring. The WebGPU library is the build's: a delivery
# composes its frames on a picture engine of its own.
env -i PATH="$work/bin:$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  timeout 200 "$prog" "$work" > "$work/deliver.log" 2>&1 || rc=$?
cat "$work/deliver.log"
[ "$rc" -eq 0 ] || fail "ov_deliver_screen: status $rc"
# An encoder left behind would now be an orphan writing under the scratch folder.
left=$(pgrep -af ffmpeg | grep -F "$work/" || true)
[ -z "$left" ] || fail "an encoder outlived the program: $left"
echo "the Project menu's Deliver… delivers, cancels and closes cleanly"
