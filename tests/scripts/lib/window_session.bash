# The real window under its own Xvfb and session bus, driven through
# WebKitWebDriver by a driver of tests/e2e. Needs WORK, fail(), a `pids`
# array, lib/peers.bash and lib/procs.bash. A missing window, Xvfb or
# WebKitWebDriver fails the test unless BRINVEL_SKIP_PEERS has window.
# run_window_driver DRIVER ARG...: runs tests/e2e/DRIVER (or DRIVER itself
# when it is an absolute path, a driver the script wrote) with the WebDriver
# address, the program, the artefact folder and the ARGs; fails when it does,
# after the WebDriver's and the program's output and whatever the script's
# own window_failure_report function (if it has one) prints.
run_window_driver() {
  local driver=$1; shift
  local binary="$BRINVEL_BIN_DIR/brinvel" port
  case "$driver" in /*) ;; *) driver="$(dirname "${BASH_SOURCE[0]}")/../../e2e/$driver" ;; esac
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
  start_webdriver "$WORK/webdriver.log" || fail "WebKitWebDriver did not start"
  port=$WEBDRIVER_PORT
  if ! node "$driver" "http://127.0.0.1:$port" "$binary" "$(dirname "$BRINVEL_BIN_DIR")/test-artifacts" "$@"; then
    echo "--- WebKitWebDriver and program output"
    tail -n 60 "$WORK/webdriver.log"
    if declare -F window_failure_report >/dev/null; then window_failure_report; fi
    fail "the window driver $(basename "$driver")"
  fi
}
