# Shared by the screen tests (sourced): a scratch folder, a private Xvfb on a free display, and
# cleanup that stops the program under test and Xvfb by their PIDs.
#   After sourcing: $work, $display; set $prog_pid to the program under test.
work=$(mktemp -d)
xvfb_pid="" prog_pid=""
cleanup() {
  [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null && wait "$prog_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Keeps a screen that differs from its reference where the test run collects its output.
keep_failed_screen() {  # name
  mkdir -p "${OV_TEST_OUTPUT:-/tmp}"
  cp "$work/$1.png" "${OV_TEST_OUTPUT:-/tmp}/orvane_app_$1.png" 2>/dev/null || true
}

# Xvfb picks a free display and tells its number on a pipe.
exec 3> >(cat > "$work/display")
Xvfb -displayfd 3 -screen 0 1360x860x24 -nolisten tcp -noreset > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=":$(head -n1 "$work/display")"
