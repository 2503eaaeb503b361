#!/usr/bin/env bash
# End-to-end: the viewer's live 3D view of the demo scene under a private Xvfb
# (ov_live3d_screen), rendered by the real 3D renderer on Mesa's software rasteriser, once in
# the PBR pass and once in the clay pass, each compared with its reference picture within a
# tolerance. Xvfb and the program are stopped by their PIDs.
#
#   live3d_screen.sh LIVE3D_SCREEN SCREEN_CHECK REFERENCE_DIR [--update]
set -euo pipefail
prog=$1 check=$2 refs=$3 update=${4:-}

work=$(mktemp -d)
xvfb_pid="" prog_pid=""
stop_prog() {
  [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null && wait "$prog_pid" 2>/dev/null || true
  prog_pid=""
}
cleanup() {
  stop_prog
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

for pass in pbr clay; do
  env -i PATH="$PATH" HOME="$work" DISPLAY="$display" "$prog" "$pass" > "$work/$pass.log" 2>&1 &
  prog_pid=$!
  args=("$display" "$work/$pass.png" "$refs/live3d_$pass.png" --timeout-ms 60000)
  [ "$update" = "--update" ] && args+=(--update)
  rc=0
  "$check" "${args[@]}" || rc=$?
  kill -0 "$prog_pid" 2>/dev/null || fail "ov_live3d_screen $pass ended early: $(cat "$work/$pass.log")"
  if [ "$rc" -ne 0 ]; then
    mkdir -p "${OV_TEST_OUTPUT:-/tmp}"
    cp "$work/$pass.png" "${OV_TEST_OUTPUT:-/tmp}/orvane_app_live3d_$pass.png" 2>/dev/null || true
    fail "3D view ($pass): screen differs from $refs/live3d_$pass.png (saved as ${OV_TEST_OUTPUT:-/tmp}/orvane_app_live3d_$pass.png)"
  fi
  stop_prog
  echo "3D view ($pass) matches"
done
