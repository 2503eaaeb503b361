#!/usr/bin/env bash
# End-to-end: the real orvane_app under a private Xvfb on a project whose title mixes Polish,
# Cyrillic, Greek, Japanese and Korean letters. The top bar must show every letter (from DejaVu
# and, for those it lacks, the installed fonts fontconfig finds holding them), compared with its
# reference picture within a tolerance.
#
#   names_screen.sh APP SCREEN_CHECK REFERENCE_DIR ORVANE [--update]
# --update rewrites the reference picture (after a deliberate change of this screen).
set -euo pipefail
app=$1 check=$2 refs=$3 orvane=$4 update=${5:-}

source "$(dirname "$0")/xvfb_lib.sh"

home="$work/home"
write_signed_in_config "$home"
project="$work/Lodz_Noir"
"$orvane" init "$project" "Łódź Noir — Фильм — Ελλάδα 東京 서울" "A night in four cities" > /dev/null

# Fontconfig sees the Debian font folders the set-up installs and nothing else, so that fonts
# added to this machine can't change the picture. No path the program knows names the Korean one.
fonts_conf="$work/fonts.conf"
cat > "$fonts_conf" <<XML
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <dir>/usr/share/fonts/truetype/droid</dir>
  <dir>/usr/share/fonts/truetype/nanum</dir>
  <cachedir>$work/fontconfig-cache</cachedir>
</fontconfig>
XML

# No session bus: the key store finds no Secret Service (and nothing is autolaunched).
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY="$display" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OV_WEBGPU_LIB=/nonexistent/libwebgpu.so \
  FONTCONFIG_FILE="$fonts_conf" "$app" "$project" > "$work/app.log" 2>&1 &
prog_pid=$!

name=names_top_bar
# The whole window, and the 40-point top bar on its own, tile by tile, so that a few wrong
# letters can't hide inside the allowance of a larger area.
regions=()
for x in $(seq 0 170 1190); do regions+=(--region "$x,0,170,40"); done
args=("$display" "$work/$name.png" "$refs/$name.png" --timeout-ms 60000 "${regions[@]}")
[ "$update" = "--update" ] && args+=(--update)
rc=0
"$check" "${args[@]}" || rc=$?
kill -0 "$prog_pid" 2>/dev/null || fail "orvane_app ended early: $(cat "$work/app.log")"
kill "$prog_pid"; wait "$prog_pid" 2>/dev/null || true; prog_pid=""
if [ "$rc" -ne 0 ]; then
  keep_failed_screen "$name"
  fail "the top bar differs from $refs/$name.png (saved as ${OV_TEST_OUTPUT:-/tmp}/orvane_app_$name.png)"
fi
echo "names screen matches"
