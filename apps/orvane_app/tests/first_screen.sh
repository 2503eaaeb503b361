#!/usr/bin/env bash
# End-to-end: the real orvane_app under a private Xvfb, twice.
#  1. A first start with no settings folder, GPU on: the sign-in screen; config.json is created
#     (mode 0600, no session, no recent projects).
#  2. A start with a stored session and no usable GPU: the start screen; the session's
#     last_opened_at is renewed and no token is written to the file.
# Each screen is compared with its reference picture within a tolerance. Xvfb and the program
# are started here and stopped by their PIDs.
#
#   first_screen.sh APP SCREEN_CHECK REFERENCE_DIR [--update]
# --update rewrites the reference pictures (after a deliberate change of these screens).
set -euo pipefail
app=$1 check=$2 refs=$3 update=${4:-}

work=$(mktemp -d)
xvfb_pid="" app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Xvfb picks a free display and tells its number on a pipe.
exec 3> >(cat > "$work/display")
Xvfb -displayfd 3 -screen 0 1360x860x24 -nolisten tcp -noreset > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=":$(head -n1 "$work/display")"

run_case() {  # name home extra-env...
  local name=$1 home=$2; shift 2
  # No session bus: the key store finds no Secret Service (and nothing is autolaunched).
  env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$@" \
    "$app" > "$work/$name.log" 2>&1 &
  app_pid=$!
  local args=("$display" "$work/$name.png" "$refs/$name.png" --timeout-ms 60000)
  [ "$update" = "--update" ] && args+=(--update)
  local rc=0
  "$check" "${args[@]}" || rc=$?
  kill -0 "$app_pid" 2>/dev/null || fail "$name: orvane_app ended early: $(cat "$work/$name.log")"
  kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=""
  if [ "$rc" -ne 0 ]; then
    mkdir -p "${OV_TEST_OUTPUT:-/tmp}"
    cp "$work/$name.png" "${OV_TEST_OUTPUT:-/tmp}/orvane_app_$name.png" 2>/dev/null || true
    fail "$name: screen differs from $refs/$name.png (saved as ${OV_TEST_OUTPUT:-/tmp}/orvane_app_$name.png)"
  fi
}

# 1. First start: no settings folder at all.
home1="$work/home1"; mkdir -p "$home1"
run_case sign_in "$home1"
cfg="$home1/.config/Orvane/config.json"
[ -f "$cfg" ] || fail "config.json was not created"
[ "$(stat -c %a "$cfg")" = 600 ] || fail "config.json has mode $(stat -c %a "$cfg")"
expected=$'{\n  "session": null,\n  "recent_projects": []\n}'
[ "$(cat "$cfg")" = "$expected" ] || fail "first config.json is: $(cat "$cfg")"

# 2. A stored session, no usable GPU.
home2="$work/home2"; mkdir -p "$home2/.config/Orvane"
cat > "$home2/.config/Orvane/config.json" <<'JSON'
{
  "session": {
    "email": "director@example.com",
    "user_id": "user-1",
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
  "recent_projects": [
    "/home/director/Films/Night_Drive",
    "/home/director/Films/Storm_Courier"
  ]
}
JSON
run_case start_screen "$home2" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so
cfg="$home2/.config/Orvane/config.json"
grep -q '"app_version": "0.1.0"' "$cfg" || fail "app_version not renewed: $(cat "$cfg")"
grep -q '"last_opened_at": "2026-01-02T03:04:05Z"' "$cfg" && fail "last_opened_at not renewed"
grep -q '"access_token": null' "$cfg" || fail "a token reached the file"
echo "first screens match"
