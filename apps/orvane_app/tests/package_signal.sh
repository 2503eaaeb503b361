#!/usr/bin/env bash
# End-to-end: the real orvane_app under a private Xvfb with a project holding a 300 MB medium that
# does not compress (random bytes), so its package takes many seconds to write. The Project menu's
# "Save Package (.ov.zip)…" is clicked through the XTest extension, as a person's mouse does, and
# answered by a stand-in chooser (a `yad` first on PATH that prints the package's path). While the
# package is being written the program gets SIGTERM: it ends with exit status 0 within a few
# seconds (the time it took is printed) and leaves no package, whole or partial, nor anything of
# its own beside it.
#
#   package_signal.sh APP KEY_TAPS ORVANE
set -euo pipefail
app=$1 taps=$2 orvane=$3

source "$(dirname "$0")/xvfb_lib.sh"

# Where the top bar's "Project ▾" is on the 1360 × 860 window, and "Save Package (.ov.zip)…" in
# the menu it opens.
project_menu_at="click:1030,19"
save_package_at="click:1100,91"

home="$work/home"; write_signed_in_config "$home"
project="$work/Night_Drive"
"$orvane" init "$project" "Night Drive" > /dev/null
mkdir -p "$project/media"
head -c 300M /dev/urandom > "$project/media/take.mov"
out="$work/out"
mkdir -p "$out" "$work/bin"
cat > "$work/bin/yad" <<EOF
#!/bin/sh
echo "$out/Night_Drive.ov.zip"
EOF
chmod +x "$work/bin/yad"

env -i PATH="$work/bin:$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
  "$app" "$project" > "$work/app.log" 2>&1 &
prog_pid=$!
for _ in $(seq 1 600); do [ -S "$project/.orvane.sock" ] && break; sleep 0.05; done
[ -S "$project/.orvane.sock" ] || fail "the project never opened: $(cat "$work/app.log")"
sleep 1  # the workspace's first frames

"$taps" "$display" 1 "$project_menu_at" @400 "$save_package_at" || fail "the clicks could not be sent"

# Bytes written beside the package so far.
written() { find "$out" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
# Under way: 16 MiB of the package are written (about half a second of a 300 MB save's work).
for _ in $(seq 1 600); do [ "$(written)" -gt $((16 << 20)) ] && break; sleep 0.05; done
[ "$(written)" -gt $((16 << 20)) ] || fail "the package was never written: $(ls -la "$out"; cat "$work/app.log")"
[ -e "$out/Night_Drive.ov.zip" ] && fail "the package was finished before the test could stop it"

began=$(date +%s%N)
kill -TERM "$prog_pid"
# A watchdog for a program that never ends; its sleep holds no output of the test's (killing the
# watchdog leaves the sleep running to its end).
(sleep 60; kill -KILL "$prog_pid") > /dev/null 2>&1 &
watchdog=$!
rc=0
wait "$prog_pid" || rc=$?
ended=$(date +%s%N)
kill "$watchdog" 2>/dev/null; wait "$watchdog" 2>/dev/null || true
prog_pid=""
ms=$(( (ended - began) / 1000000 ))
echo "SIGTERM while saving the package: the program ended in $ms ms"
[ "$rc" = 0 ] || fail "exit status $rc after $ms ms, not a clean close: $(cat "$work/app.log")"
# The goal is a second; the bound leaves room for a loaded machine, and is still far below the
# rest of the save (several seconds even here).
[ "$ms" -lt 3000 ] || fail "the program took $ms ms to end while saving the package"
left=$(ls -A "$out")
[ -z "$left" ] || fail "left beside the package: $left"
echo "SIGTERM stops a package being saved and leaves nothing of it"
