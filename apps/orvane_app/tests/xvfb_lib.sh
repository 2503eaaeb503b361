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

# A settings file with a stored session (signed in, offline token, no tokens in the file), so
# the program goes past the sign-in screen.
write_signed_in_config() {  # home
  mkdir -p "$1/.config/Orvane"
  cat > "$1/.config/Orvane/config.json" <<'JSON'
{
  "session": {
    "email": "director@example.com",
    "user_id": "3f1c2b7e-9a4d-4c1e-8b2a-5d6e7f809a1b",
    "signed_up_at": "2026-01-02T03:04:05Z",
    "last_opened_at": "2026-01-02T03:04:05Z",
    "app_version": "0.0.9",
    "terms_accepted": true,
    "offline_token": "ovoffln_0123456789abcdef0123456789abcdef",
    "access_token": null,
    "refresh_token": null,
    "share_friction_signals": true,
    "is_live_supabase": true
  },
  "recent_projects": []
}
JSON
}

# ov_screen_check options comparing the workspace's viewer panel header, when the viewer fills
# the work area of the 1360-pixel screen, on its own: the strip under the 40-pixel top bar (32
# pixels and its line) in eight 170-pixel tiles, each within the tolerance alone. A missing button
# is a few dozen pixels, which would pass unseen within the whole screen's allowance.
viewer_header_regions() {
  local x
  for x in $(seq 0 170 1190); do printf -- '--region %d,40,170,33 ' "$x"; done
}
