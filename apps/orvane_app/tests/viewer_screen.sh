#!/usr/bin/env bash
# End-to-end: the viewer panel under a private Xvfb (ov_viewer_screen), showing a graded frame
# of a generated clip through the real frame cache, picture engine and GL texture, compared
# with its reference picture within a tolerance.
#
#   viewer_screen.sh VIEWER_SCREEN SCREEN_CHECK REFERENCE_DIR [--update]
set -euo pipefail
prog=$1 check=$2 refs=$3 update=${4:-}

source "$(dirname "$0")/xvfb_lib.sh"

env -i PATH="$PATH" HOME="$work" DISPLAY="$display" "$prog" "$work/project" > "$work/viewer.log" 2>&1 &
prog_pid=$!
args=("$display" "$work/viewer.png" "$refs/viewer.png" --timeout-ms 60000)
[ "$update" = "--update" ] && args+=(--update)
rc=0
"$check" "${args[@]}" || rc=$?
kill -0 "$prog_pid" 2>/dev/null || fail "ov_viewer_screen ended early: $(cat "$work/viewer.log")"
if [ "$rc" -ne 0 ]; then
  keep_failed_screen viewer
  fail "viewer: screen differs from $refs/viewer.png (saved as ${OV_TEST_OUTPUT:-/tmp}/orvane_app_viewer.png)"
fi
echo "viewer screen matches"
