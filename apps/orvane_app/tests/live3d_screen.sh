#!/usr/bin/env bash
# End-to-end: the program's workspace under a private Xvfb (ov_live3d_screen), signed in, its
# viewer panel filling the work area with the panel's own header over the live 3D view of the
# demo scene, rendered by the real 3D renderer on Mesa's software rasteriser, once in the PBR
# pass and once in the clay pass, each compared with its reference picture within a tolerance.
# The viewer panel's header is also compared alone, tile by tile (viewer_header_regions in
# xvfb_lib.sh).
#
#   live3d_screen.sh LIVE3D_SCREEN SCREEN_CHECK REFERENCE_DIR [--update]
set -euo pipefail
prog=$1 check=$2 refs=$3 update=${4:-}

source "$(dirname "$0")/xvfb_lib.sh"

for pass in pbr clay; do
  name=live3d_$pass
  home="$work/$name-home"
  write_signed_in_config "$home"
  # No session bus: nothing can reach a keyring.
  env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
    "$prog" "$work/$name-project" "$pass" > "$work/$name.log" 2>&1 &
  prog_pid=$!
  # shellcheck disable=SC2207 # options are words
  args=("$display" "$work/$name.png" "$refs/$name.png" --timeout-ms 60000 $(viewer_header_regions))
  [ "$update" = "--update" ] && args+=(--update)
  rc=0
  "$check" "${args[@]}" || rc=$?
  kill -0 "$prog_pid" 2>/dev/null || fail "$name: ov_live3d_screen ended early: $(cat "$work/$name.log")"
  kill "$prog_pid"; wait "$prog_pid" 2>/dev/null || true; prog_pid=""
  if [ "$rc" -ne 0 ]; then
    keep_failed_screen "$name"
    fail "$name: screen differs from $refs/$name.png (saved as ${OV_TEST_OUTPUT:-/tmp}/orvane_app_$name.png)"
  fi
done
echo "3D view screens match"
