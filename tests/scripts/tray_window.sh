#!/usr/bin/env bash
# The tray of the real program under Xvfb, on a private session bus:
# with a StatusNotifierWatcher stand-in the icon registers as "main-tray",
# the tray's "hide" unmaps the main window and its "show" maps it again, and
# a second start of the program brings the hidden window back instead of
# opening another instance, "quit" ends the program with code 0 (no terminal
# runs to ask about); without any watcher, "hide" leaves the
# window on screen (minimised), so it can always be found again. Then the
# main window's snapshots, whole and cropped, through WebKitWebDriver.
# The indicator library (and libxdo, libargon2, libsodium) are loaded when
# first used, not at every start: the program does not need them to start, and a start whose
# indicator library lacks its functions opens its window all the same and
# says why it has no tray.
# Everything started here is stopped here, by process id.
set -euo pipefail
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/procs.bash" || exit 1

bin_dir="${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}"
src_dir="${BRINVEL_SOURCE_DIR:?BRINVEL_SOURCE_DIR is not set}"
binary="$bin_dir/brinvel"
standin="$src_dir/tests/scripts/lib/sni_standin.py"
source "$SCRIPT_DIR/lib/peers.bash" || exit 1
if [ ! -x "$binary" ]; then
  if skip_requested window; then skip_peer window "$binary is not built"; fi
  echo "tray_window: FAIL: $binary is not built; set BRINVEL_SKIP_PEERS=window to skip"
  exit 1
fi
for tool in Xvfb dbus-daemon xwininfo /usr/bin/python3 WebKitWebDriver node cc; do
  command -v "$tool" >/dev/null || { echo "tray_window: FAIL: $tool is missing (scripts/install-deps installs it)"; exit 1; }
done
/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null ||
  { echo "tray_window: FAIL: python3-dbus and python3-gi are missing (scripts/install-deps installs them)"; exit 1; }

work=$(mktemp -d /tmp/brinvel-tray-window.XXXXXX)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_tree "${pids[i]}"; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "tray_window: FAIL: $*"
  echo "--- program output"; tail -n 40 "$work"/run-*/out.log 2>/dev/null || true
  exit 1
}

start_xvfb "$work" 1600x1000x24 || fail "no X server"

# Not loaded at start: the indicator, the menu libraries it brings, libxdo,
# and the core's libargon2 and libsodium.
needed=$(ldd "$binary" | { grep -oE 'lib(ayatana|dbusmenu|xdo|argon2|sodium)[^ ]*' || true; } | sort -u | tr '\n' ' ')
[ -z "$needed" ] || fail "the program loads $needed at start"

# The main window's X id, once the program has created it: the program's
# only top-level window of at least 800 pixels in width (the others are
# GTK's 1x1 helpers).
main_window() {
  local id width
  for id in $(xwininfo -root -tree 2>/dev/null | awk '/\("brinvel" "Brinvel"\)/ {print $1}'); do
    width=$(xwininfo -id "$id" 2>/dev/null | awk '/Width:/ {print $2}')
    if [ "${width:-0}" -ge 800 ]; then echo "$id"; return 0; fi
  done
  return 0
}
map_state() { xwininfo -id "$1" 2>/dev/null | awk '/Map State:/ {print $3}'; }
wait_state() { # window state seconds
  for _ in $(seq $(($3 * 10))); do [ "$(map_state "$1")" = "$2" ] && return 0; sleep 0.1; done
  return 1
}

# One run of the program on its own bus and home.
start_run() { # name
  local run="$work/run-$1"
  mkdir -p "$run/home" "$run/xdg/data" "$run/xdg/cache" "$run/xdg/config"
  dbus-daemon --session --nofork --nopidfile --print-address=4 4>"$run/bus" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$run/bus" ] && break; sleep 0.1; done
  [ -s "$run/bus" ] || fail "dbus-daemon did not start"
  export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$run/bus")"
  export HOME="$run/home" XDG_DATA_HOME="$run/xdg/data" XDG_CACHE_HOME="$run/xdg/cache" \
    XDG_CONFIG_HOME="$run/xdg/config" XDG_RUNTIME_DIR="$run/runtime"
  mkdir -p -m 700 "$run/runtime"
  export BRINVEL_NO_WATCHDOG=1 NO_AT_BRIDGE=1
  unset BRINVEL_LOG_DIR BRINVEL_SUPERVISED BRINVEL_TEST_AUTOMATION
}
launch() { # name
  "$binary" >"$work/run-$1/out.log" 2>&1 &
  program=$!
  pids+=($program)
  window=""
  for _ in $(seq 300); do window=$(main_window); [ -n "$window" ] && break; sleep 0.1; done
  [ -n "$window" ] || fail "the main window did not appear"
  # The program shows its window by itself (at the latest after 5 s).
  wait_state "$window" IsViewable 20 || fail "the main window was not shown"
}
# The program looks at its window by itself 5 s after it starts (the 5 s
# count from the program's own start, which may come well after its launch
# on a loaded machine) and shows it if it was never shown; waits until its
# start-up log says that look is done.
past_self_show() {
  local log
  for _ in $(seq 300); do
    log=$(find "${HOME%/home}" -name brinvel-startup.log 2>/dev/null | head -n1)
    if [ -n "$log" ] && grep -qE '兜底 5 秒到期，窗口已显示|window\.show\(\) \+ set_focus\(\) 已调用' "$log"; then return 0; fi
    sleep 0.1
  done
  fail "the program's own look at its window 5 s after its start was never logged"
}

# --- with a tray --------------------------------------------------------------
start_run tray
registry="$work/run-tray/registry"
: >"$registry"
/usr/bin/python3 "$standin" watch "$registry" >"$work/run-tray/watcher.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q ready "$work/run-tray/watcher.log" && break; sleep 0.1; done
grep -q ready "$work/run-tray/watcher.log" || fail "the watcher stand-in did not start: $(cat "$work/run-tray/watcher.log")"
launch tray
for _ in $(seq 100); do [ -s "$registry" ] && break; sleep 0.1; done
[ -s "$registry" ] || fail "the tray icon did not register with the watcher"
read -r item_bus item_path <"$registry"
id=$(/usr/bin/python3 "$standin" prop "$item_bus" "$item_path" Id) || fail "the item's Id cannot be read"
[ "$id" = "main-tray" ] || fail "the item's Id is $id, not main-tray"
menu_path=$(/usr/bin/python3 "$standin" prop "$item_bus" "$item_path" Menu) || fail "the item has no menu"
echo "tray_window: icon $id registered at $item_bus$item_path, menu $menu_path"
ls "$work/run-tray/runtime/brinvel-tray-$program"/*.png >/dev/null 2>&1 || fail "the tray's pictures are not in the runtime folder"

# Hide hides only once the program knows its icon is shown (else it minimises).
# A hide in the first seconds stays: neither the program's own look at its
# window 5 s after its start nor the page's later start-up tries bring back
# a window the user hid once it was shown.
for _ in $(seq 100); do grep -q "StatusNotifier connected" "$work/run-tray/out.log" && break; sleep 0.1; done
grep -q "StatusNotifier connected" "$work/run-tray/out.log" || fail "the program never saw its icon connected"
/usr/bin/python3 "$standin" click "$item_bus" "$menu_path" "隐藏窗口" || fail "cannot choose 隐藏窗口"
wait_state "$window" IsUnMapped 10 || fail "the tray's hide did not hide the window ($(map_state "$window"))"
past_self_show
[ "$(map_state "$window")" = IsUnMapped ] || fail "the program's own start-up show brought back the window the tray hid"
/usr/bin/python3 "$standin" click "$item_bus" "$menu_path" "显示窗口" || fail "cannot choose 显示窗口"
wait_state "$window" IsViewable 10 || fail "the tray's show did not bring the window back"
echo "tray_window: hide and show through the tray work"

# Started again while it runs hidden, the program brings its window back and
# the new start ends: no second, empty instance.
/usr/bin/python3 "$standin" click "$item_bus" "$menu_path" "隐藏窗口" || fail "cannot choose 隐藏窗口"
wait_state "$window" IsUnMapped 10 || fail "the tray's hide did not hide the window the second time"
second=0
timeout 20 "$binary" >"$work/run-tray/second.log" 2>&1 || second=$?
[ "$second" -eq 0 ] || fail "the second start ended with code $second: $(cat "$work/run-tray/second.log")"
wait_state "$window" IsViewable 10 || fail "the second start did not bring the hidden window back"
kill -0 "$program" 2>/dev/null || fail "the running program ended when started again"
leftovers=$(find "$HOME" "$XDG_DATA_HOME" -maxdepth 3 -name '*instance-2*' 2>/dev/null)
[ -z "$leftovers" ] || fail "the second start made an instance of its own: $leftovers"
echo "tray_window: a second start brings the hidden window back"
# The program may end before it answers the click: whether it ended is checked below.
/usr/bin/python3 "$standin" click "$item_bus" "$menu_path" "退出" >"$work/quit-click.log" 2>&1 || true
code=0
for _ in $(seq 100); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
kill -0 "$program" 2>/dev/null && fail "the tray's quit did not end the program"
wait "$program" || code=$?
[ "$code" -eq 0 ] || fail "the tray's quit ended the program with code $code"
[ -d "$work/run-tray/runtime/brinvel-tray-$program" ] && fail "the tray's pictures were left in the runtime folder"

# --- without a tray -----------------------------------------------------------
start_run bare
launch bare
bare_bus=""
for _ in $(seq 100); do
  bare_bus=$(/usr/bin/python3 "$standin" find-menu "$menu_path" 2>/dev/null) && break
  sleep 0.1
done
[ -n "$bare_bus" ] || fail "the menu of a program without a tray is not on the bus"
past_self_show
/usr/bin/python3 "$standin" click "$bare_bus" "$menu_path" "隐藏窗口" || fail "cannot choose 隐藏窗口"
for _ in $(seq 100); do
  grep -rqs "隐藏改为最小化" "$XDG_DATA_HOME" "$work/run-bare/out.log" && break
  sleep 0.1
done
[ "$(map_state "$window")" = IsViewable ] || fail "without a tray, hide took the window off the screen"
grep -rq "隐藏改为最小化" "$XDG_DATA_HOME" "$work/run-bare/out.log" 2>/dev/null ||
  fail "without a tray, hide did not say it minimised instead"
echo "tray_window: without a tray, hide minimises"
stop_tree "$program"

# --- an indicator library without its functions ------------------------------
# A library of the indicator's name that has none of its functions, found
# first: the window opens and the log says what is missing.
mkdir -p "$work/badlib"
echo 'int brinvel_not_an_indicator(void) { return 0; }' >"$work/badlib/empty.c"
cc -shared -fPIC -Wl,-soname,libayatana-appindicator3.so.1 -o "$work/badlib/libayatana-appindicator3.so.1" \
  "$work/badlib/empty.c" || fail "cannot build the stand-in library"
start_run badlib
LD_LIBRARY_PATH="$work/badlib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" launch badlib
why="the tray indicator library could not be loaded: it has no app_indicator_new"
for _ in $(seq 100); do grep -rqsF "$why" "$XDG_DATA_HOME" "$work/run-badlib/out.log" && break; sleep 0.1; done
grep -rqsF "$why" "$XDG_DATA_HOME" "$work/run-badlib/out.log" || fail "without the indicator's functions the log does not say: $why"
kill -0 "$program" 2>/dev/null || fail "without the indicator's functions the program ended"
echo "tray_window: without the indicator's functions the window opens and the log says why"
stop_tree "$program"

# --- snapshots of the main window (the row exists only under a test driver) ---
start_run snapshot
export BRINVEL_TEST_AUTOMATION=1
port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
WebKitWebDriver --port="$port" >"$work/run-snapshot/out.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do node -e "fetch('http://127.0.0.1:$port/status').then(()=>process.exit(0),()=>process.exit(1))" && break; sleep 0.2; done
node "$src_dir/tests/scripts/lib/snapshot_driver.mjs" "http://127.0.0.1:$port" "$binary" "$work/run-snapshot" ||
  fail "the main window's snapshots"
echo "tray_window: PASS"
