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
found_main_window() { window=$(main_window); [ -n "$window" ]; }
program_ended() { ! kill -0 "$program" 2>/dev/null; }
in_state() { [ "$(map_state "$1")" = "$2" ]; }
# Waits until the window is in the state; the ceiling is a hang's (wait_for).
wait_state() { # window state what
  wait_for 300 "$3" in_state "$1" "$2"
}

# One run of the program on its own bus and home.
start_run() { # name
  local run="$work/run-$1"
  mkdir -p "$run/home" "$run/xdg/data" "$run/xdg/cache" "$run/xdg/config"
  dbus-daemon --session --nofork --nopidfile --print-address=4 4>"$run/bus" >/dev/null 2>&1 &
  pids+=($!)
  wait_for 300 "dbus-daemon to give its address" test -s "$run/bus"
  export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$run/bus")"
  export HOME="$run/home" XDG_DATA_HOME="$run/xdg/data" XDG_CACHE_HOME="$run/xdg/cache" \
    XDG_CONFIG_HOME="$run/xdg/config" XDG_RUNTIME_DIR="$run/runtime"
  mkdir -p -m 700 "$run/runtime"
  export BRINVEL_NO_WATCHDOG=1 NO_AT_BRIDGE=1 BRINVEL_BENCH=1
  unset BRINVEL_LOG_DIR BRINVEL_SUPERVISED BRINVEL_TEST_AUTOMATION
}
launch() { # name
  "$binary" >"$work/run-$1/out.log" 2>&1 &
  program=$!
  pids+=($program)
  window=""
  wait_for 300 "the main window to appear" found_main_window
  # The program shows its window by itself (at the latest 5 s after its start).
  wait_state "$window" IsViewable "the main window to be shown"
}
# The program looks at its window by itself 5 s after it starts (the 5 s
# count from the program's own start, which may come well after its launch
# on a loaded machine) and shows it if it was never shown; waits until its
# start-up log says that look is done.
past_self_show() {
  local log
  wait_for 300 "the program's own look at its window 5 s after its start to be logged" self_show_logged
}
# The page's own start-up show (window_show_at_start) has been answered: the
# run logs each call of its page with BRINVEL_BENCH=1.
past_page_show() {
  wait_for 300 "the page's start-up show to be answered" grep -q "\[bench\] call=main window_show_at_start " "$work/run-$1/out.log"
}
self_show_logged() {
  local log
  log=$(find "${HOME%/home}" -name brinvel-startup.log 2>/dev/null | head -n1)
  [ -n "$log" ] && grep -qE '兜底 5 秒到期，窗口已显示|window\.show\(\) \+ set_focus\(\) 已调用' "$log"
}

# --- with a tray --------------------------------------------------------------
start_run tray
registry="$work/run-tray/registry"
: >"$registry"
/usr/bin/python3 "$standin" watch "$registry" >"$work/run-tray/watcher.log" 2>&1 &
pids+=($!)
wait_for 300 "the watcher stand-in to start" grep -q ready "$work/run-tray/watcher.log"
launch tray
wait_for 300 "the tray icon to register with the watcher" test -s "$registry"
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
wait_for 300 "the program to see its icon connected" grep -q "StatusNotifier connected" "$work/run-tray/out.log"
/usr/bin/python3 "$standin" click "$item_bus" "$menu_path" "隐藏窗口" || fail "cannot choose 隐藏窗口"
wait_state "$window" IsUnMapped "the tray's hide to hide the window"
past_self_show
past_page_show tray
[ "$(map_state "$window")" = IsUnMapped ] || fail "a start-up show (the program's own or its page's) brought back the window the tray hid"
/usr/bin/python3 "$standin" click "$item_bus" "$menu_path" "显示窗口" || fail "cannot choose 显示窗口"
wait_state "$window" IsViewable "the tray's show to bring the window back"
echo "tray_window: hide and show through the tray work"

# Started again while it runs hidden, the program brings its window back and
# the new start ends: no second, empty instance.
/usr/bin/python3 "$standin" click "$item_bus" "$menu_path" "隐藏窗口" || fail "cannot choose 隐藏窗口"
wait_state "$window" IsUnMapped "the tray's hide to hide the window the second time"
second=0
# It hands over and ends by itself; the ceiling is a hang's.
timeout 300 "$binary" >"$work/run-tray/second.log" 2>&1 || second=$?
[ "$second" -eq 0 ] || fail "the second start ended with code $second: $(cat "$work/run-tray/second.log")"
wait_state "$window" IsViewable "the second start to bring the hidden window back"
kill -0 "$program" 2>/dev/null || fail "the running program ended when started again"
leftovers=$(find "$HOME" "$XDG_DATA_HOME" -maxdepth 3 -name '*instance-2*' 2>/dev/null)
[ -z "$leftovers" ] || fail "the second start made an instance of its own: $leftovers"
echo "tray_window: a second start brings the hidden window back"
# The program may end before it answers the click: whether it ended is checked below.
/usr/bin/python3 "$standin" click "$item_bus" "$menu_path" "退出" >"$work/quit-click.log" 2>&1 || true
code=0
wait_for 300 "the tray's quit to end the program" program_ended
wait "$program" || code=$?
[ "$code" -eq 0 ] || fail "the tray's quit ended the program with code $code"
[ -d "$work/run-tray/runtime/brinvel-tray-$program" ] && fail "the tray's pictures were left in the runtime folder"

# --- without a tray -----------------------------------------------------------
start_run bare
launch bare
bare_bus=""
menu_on_bus() { bare_bus=$(/usr/bin/python3 "$standin" find-menu "$menu_path" 2>/dev/null); }
wait_for 300 "the menu of a program without a tray to be on the bus" menu_on_bus
past_self_show
/usr/bin/python3 "$standin" click "$bare_bus" "$menu_path" "隐藏窗口" || fail "cannot choose 隐藏窗口"
wait_for 300 "without a tray, hide to say it minimised instead" grep -rqs "隐藏改为最小化" "$XDG_DATA_HOME" "$work/run-bare/out.log"
[ "$(map_state "$window")" = IsViewable ] || fail "without a tray, hide took the window off the screen"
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
wait_for 300 "without the indicator's functions the log to say: $why" grep -rqsF "$why" "$XDG_DATA_HOME" "$work/run-badlib/out.log"
kill -0 "$program" 2>/dev/null || fail "without the indicator's functions the program ended"
echo "tray_window: without the indicator's functions the window opens and the log says why"
stop_tree "$program"

# --- snapshots of the main window (the row exists only under a test driver) ---
start_run snapshot
export BRINVEL_TEST_AUTOMATION=1
start_webdriver "$work/run-snapshot/out.log" || fail "WebKitWebDriver did not start"
port=$WEBDRIVER_PORT
node "$src_dir/tests/scripts/lib/snapshot_driver.mjs" "http://127.0.0.1:$port" "$binary" "$work/run-snapshot" ||
  fail "the main window's snapshots"
echo "tray_window: PASS"
