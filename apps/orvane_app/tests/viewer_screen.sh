#!/usr/bin/env bash
# End-to-end: the viewer panel under a private Xvfb (ov_viewer_screen), showing a graded frame
# of a generated clip through the real frame cache, picture engine and GL texture, compared
# with its reference picture within a tolerance. Xvfb and the program are stopped by their PIDs.
#
#   viewer_screen.sh VIEWER_SCREEN SCREEN_CHECK REFERENCE_DIR [--update]
set -euo pipefail
prog=$1 check=$2 refs=$3 update=${4:-}

work=$(mktemp -d)
xvfb_pid="" prog_pid=""
cleanup() {
  [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null && wait "$prog_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

exec 3> >(cat > "$work/display")
Xvfb -displayfd 3 -screen 0 1360x860x24 -nolisten tcp -noreset > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=":$(head -n1 "$work/display")"

env -i PATH="$PATH" HOME="$work" DISPLAY="$display" "$prog" "$work/project" > "$work/viewer.log" 2>&1 &
prog_pid=$!
args=("$display" "$work/viewer.png" "$refs/viewer.png" --timeout-ms 60000)
[ "$update" = "--update" ] && args+=(--update)
rc=0
"$check" "${args[@]}" || rc=$?
kill -0 "$prog_pid" 2>/dev/null || fail "ov_viewer_screen ended early: $(cat "$work/viewer.log")"
if [ "$rc" -ne 0 ]; then
  mkdir -p "${OV_TEST_OUTPUT:-/tmp}"
  cp "$work/viewer.png" "${OV_TEST_OUTPUT:-/tmp}/orvane_app_viewer.png" 2>/dev/null || true
  fail "viewer: screen differs from $refs/viewer.png (saved as ${OV_TEST_OUTPUT:-/tmp}/orvane_app_viewer.png)"
fi
echo "viewer screen matches"
