#!/usr/bin/env bash
# End-to-end: the program's workspace under a private Xvfb (ov_viewer_screen), signed in, its
# viewer panel filling the work area with the panel's own header over a graded, titled frame of
# a generated clip (through the real frame cache, picture engine and GL texture), compared with
# its reference picture within a tolerance; then the same with the second monitor's window open
# over it, showing that picture from the shared texture. The first also compares the viewer
# panel's header alone, tile by tile (viewer_header_regions in xvfb_lib.sh).
#
#   viewer_screen.sh VIEWER_SCREEN SCREEN_CHECK REFERENCE_DIR [--update]
set -euo pipefail
prog=$1 check=$2 refs=$3 update=${4:-}

source "$(dirname "$0")/xvfb_lib.sh"

run_case() {  # name screen-check-options [program-args...]
  local name=$1 options=$2; shift 2
  local home="$work/$name-home"
  write_signed_in_config "$home"
  # No session bus: nothing can reach a keyring.
  env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
    "$prog" "$work/$name-project" "$@" > "$work/$name.log" 2>&1 &
  prog_pid=$!
  local args=("$display" "$work/$name.png" "$refs/$name.png" --timeout-ms 60000)
  # shellcheck disable=SC2206 # options are words
  args+=($options)
  [ "$update" = "--update" ] && args+=(--update)
  local rc=0
  "$check" "${args[@]}" || rc=$?
  kill -0 "$prog_pid" 2>/dev/null || fail "$name: ov_viewer_screen ended early: $(cat "$work/$name.log")"
  kill "$prog_pid"; wait "$prog_pid" 2>/dev/null || true; prog_pid=""
  if [ "$rc" -ne 0 ]; then
    keep_failed_screen "$name"
    fail "$name: screen differs from $refs/$name.png (saved as ${OV_TEST_OUTPUT:-/tmp}/orvane_app_$name.png)"
  fi
}

run_case viewer "$(viewer_header_regions)"
run_case viewer_second_monitor "" --second-monitor
echo "viewer screens match"
