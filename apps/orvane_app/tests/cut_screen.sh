#!/usr/bin/env bash
# End-to-end: the program's workspace under a private Xvfb (ov_cut_screen), signed in, its viewer
# filling the work area over a cut an agent made of two coded files: a 2.0x shot, a hold, a
# title on a second video track, a clip the agent grades; the picture is read off the screen,
# Play and Export Still are clicked through XTest, and Export Still is compared with the
# agent's export_cut of the same frame (see cut_screen.cpp for each check).
#
#   cut_screen.sh CUT_SCREEN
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
[ "$rc" -eq 0 ] || fail "ov_cut_screen: status $rc"
