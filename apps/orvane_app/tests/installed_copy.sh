#!/usr/bin/env bash
# End-to-end: the installed layout is complete and relocatable. The build is installed into a
# scratch prefix, the prefix is moved to another folder, and the moved copy is run:
#  - `orvane init` and `orvane status` on a new project;
#  - `orvane mcp` answering list_recipes with the official recipes and list_plugins with the
#    official packs, and export_cut rendering a frame through the picture engine on the GPU;
#  - `orvane_app` under a private Xvfb reaching its first screen (sign-in, GPU on).
# Every run is traced (strace, file system calls of the program and its children): none may
# touch the source checkout or the build tree, the WebGPU library loaded must be the copy's
# lib/orvane one, and the recipes and the packs catalog must be read from the copy's share/orvane.
#
#   installed_copy.sh BUILD_DIR SOURCE_DIR SCREEN_CHECK REFERENCE_DIR
set -euo pipefail
build=$(realpath "$1") source_dir=$(realpath "$2") check=$3 refs=$4

source "$(dirname "$0")/xvfb_lib.sh"
case "$work/" in
  "$source_dir/"* | "$build/"*) fail "the scratch folder $work lies inside the checkout; set TMPDIR elsewhere" ;;
esac
cd "$work"

cmake --install "$build" --prefix "$work/prefix" > "$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$work/install.log")"
# Moved rather than copied: a copy whose original is gone.
mkdir "$work/moved"
mv "$work/prefix" "$work/moved/orvane"
copy="$work/moved/orvane"

for f in bin/orvane bin/orvane_app lib/orvane/libwebgpu_wrapper.so share/orvane/packs/catalog.json \
         share/applications/orvane.desktop share/icons/hicolor/scalable/apps/orvane.svg \
         share/doc/orvane/README.md share/doc/orvane/THIRD-PARTY-NOTICES \
         share/doc/orvane/third_party/webgpu/LICENSE; do
  [ -s "$copy/$f" ] || fail "the installed tree lacks $f: $(find "$copy" -type f | sort)"
done
[ -x "$copy/bin/orvane" ] && [ -x "$copy/bin/orvane_app" ] || fail "the programs are not executable"
desktop-file-validate "$copy/share/applications/orvane.desktop" || fail "the desktop entry does not validate"
grep -qx 'Exec=orvane_app %f' "$copy/share/applications/orvane.desktop" || fail "the desktop entry's Exec"

# The copy's programs, traced, with an environment naming nothing of the checkout.
home="$work/home"
mkdir -p "$home"
clean_env=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config"
           DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus")
tracer=(strace -f -qq --seccomp-bpf -s 4096 -e trace=%file)
traced() {  # trace-name program args...
  local name=$1; shift
  "${clean_env[@]}" "${tracer[@]}" -o "$work/$name.trace" "$@"
}
# Any file call on a path of the checkout or the build tree, opened or only looked at, fails.
check_trace() {  # trace-name
  local hits
  hits=$(grep -F -e "\"$source_dir/" -e "\"$source_dir\"" -e "\"$build/" -e "\"$build\"" "$work/$1.trace" || true)
  [ -z "$hits" ] || fail "$1 touched the checkout or the build tree:"$'\n'"$hits"
}
# Whether the trace shows `path` opened successfully.
opened() {  # trace-name path
  local lines  # read whole, so that no early exit of a reader fails the pipeline
  lines=$(grep -F "\"$2\"" "$work/$1.trace" | grep -E '(^|[ ])open(at)?\(' | grep -vE '= -1 ' || true)
  [ -n "$lines" ]
}
check_opened() {  # trace-name path what
  opened "$1" "$2" || fail "$1 did not read $3 from the copy ($2)"
}
# The WebGPU library was loaded, and only the copy's was ever looked for.
check_gpu_library() {  # trace-name
  local lib="$copy/lib/orvane/libwebgpu_wrapper.so" other
  opened "$1" "$lib" || fail "$1 did not load $lib: $(grep -F libwebgpu "$work/$1.trace" || echo 'none opened')"
  other=$(grep -F libwebgpu "$work/$1.trace" | grep -vF "\"$lib\"" || true)
  [ -z "$other" ] || fail "$1 looked for another WebGPU library: $other"
}

project="$work/Night_Drive"
traced init "$copy/bin/orvane" init "$project" "Night Drive" > "$work/init.json" ||
  fail "orvane init failed"
python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); assert m["title"]=="Night Drive", m' "$work/init.json" ||
  fail "init printed: $(cat "$work/init.json")"
check_trace init

traced status "$copy/bin/orvane" status "$project" > "$work/status.json" || fail "orvane status failed"
python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); assert s["meta"]["title"]=="Night Drive" and s["timelines"], s' \
  "$work/status.json" || fail "status printed: $(cat "$work/status.json")"
check_trace status

printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_recipes","arguments":{}}}' \
  '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_plugins","arguments":{}}}' \
  '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"export_cut","arguments":{"max_frames":1,"width":64,"height":36}}}' \
  > "$work/mcp.in"
traced mcp timeout 120 "$copy/bin/orvane" mcp "$project" < "$work/mcp.in" > "$work/mcp.out" || fail "orvane mcp failed"
python3 - "$work/mcp.out" "$project" "$copy/share/orvane/recipes/official" <<'PY' || fail "orvane mcp answered: $(cat "$work/mcp.out")"
import json, os, sys
answers = {}
for line in open(sys.argv[1]):
    msg = json.loads(line)
    if "id" in msg:
        answers[msg["id"]] = msg
def tool(i):
    result = answers[i]["result"]
    assert not result.get("isError"), result
    return json.loads(result["content"][0]["text"])
official = sorted(name[:-3] for name in os.listdir(sys.argv[3]) if name.endswith(".md"))
recipes = tool(2)
listed = sorted(r["id"] for r in recipes if r["source"] == "official")
assert official and listed == official, (listed, official)
plugins = json.dumps(tool(3))
for wanted in ("pack.cinema_looks", "official.film_look", "official.lens", "official.retro_video"):
    assert wanted in plugins, wanted
cut = tool(4)
assert cut["frames_exported"] == 1 and cut["width"] == 64, cut
assert os.path.getsize(os.path.join(sys.argv[2], cut["rel_path"])) > 0, cut
PY
check_trace mcp
check_gpu_library mcp
check_opened mcp "$copy/share/orvane/recipes/official" "the official recipes"
check_opened mcp "$copy/share/orvane/packs/catalog.json" "the packs catalog"

# The desktop program's first start: no settings folder, so the sign-in screen.
"${clean_env[@]}" DISPLAY="$display" "${tracer[@]}" -o "$work/app.trace" "$copy/bin/orvane_app" > "$work/app.log" 2>&1 &
prog_pid=$!  # strace; the program is its child
rc=0
"$check" "$display" "$work/sign_in.png" "$refs/sign_in.png" --timeout-ms 60000 || rc=$?
app_pid=$(pgrep -P "$prog_pid" || true)
[ -n "$app_pid" ] || fail "orvane_app ended early: $(cat "$work/app.log")"
kill "$app_pid"
wait "$prog_pid" 2>/dev/null || true
prog_pid=""
if [ "$rc" -ne 0 ]; then
  keep_failed_screen sign_in
  fail "the copy's orvane_app did not show the sign-in screen (saved as ${OV_TEST_OUTPUT:-/tmp}/orvane_app_sign_in.png): $(cat "$work/app.log")"
fi
[ -f "$home/.config/Orvane/config.json" ] || fail "orvane_app wrote no config.json"
check_trace app
check_gpu_library app
check_opened app "$copy/share/orvane/packs/catalog.json" "the packs catalog"
echo "the moved installed copy runs on its own files"
