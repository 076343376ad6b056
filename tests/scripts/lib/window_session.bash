# The real window under its own Xvfb and session bus, driven through
# WebKitWebDriver by a driver of tests/e2e. Needs WORK, fail(), a `pids`
# array, lib/peers.bash and lib/procs.bash. A missing window, Xvfb or
# WebKitWebDriver fails the test unless BRINVEL_SKIP_PEERS has window.
# run_window_driver DRIVER ARG...: runs tests/e2e/DRIVER with the WebDriver
# address, the program, the artefact folder and the ARGs; fails when it does.
run_window_driver() {
  local driver=$1; shift
  local binary="$BRINVEL_BIN_DIR/brinvel" port
  if [ ! -x "$binary" ] || ! command -v Xvfb >/dev/null || ! command -v WebKitWebDriver >/dev/null; then
    skip_requested window && skip_peer window "the window, Xvfb or WebKitWebDriver is missing"
    fail "the window check needs $binary, Xvfb and WebKitWebDriver (set BRINVEL_SKIP_PEERS=window to skip)"
  fi
  mkdir -p "$WORK/xdg/data" "$WORK/xdg/cache" "$WORK/xdg/config"
  start_xvfb "$WORK" || fail "no X server"
  start_session_bus "$WORK"
  export XDG_DATA_HOME="$WORK/xdg/data" XDG_CACHE_HOME="$WORK/xdg/cache" XDG_CONFIG_HOME="$WORK/xdg/config"
  export BRINVEL_NO_WATCHDOG=1 BRINVEL_TEST_AUTOMATION=1 NO_AT_BRIDGE=1 LANG=en_US.UTF-8
  unset BRINVEL_LOG_DIR BRINVEL_SUPERVISED
  port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
  WebKitWebDriver --port="$port" >"$WORK/webdriver.log" 2>&1 &
  pids+=($!)
  if ! node "$(dirname "${BASH_SOURCE[0]}")/../../e2e/$driver" "http://127.0.0.1:$port" "$binary" \
    "$(dirname "$BRINVEL_BIN_DIR")/test-artifacts" "$@"; then
    tail -n 40 "$WORK/webdriver.log"
    fail "the window driver $driver"
  fi
}
