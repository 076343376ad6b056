# The set-up both browser window scripts share: the real GTK program, Xvfb,
# a session bus, WebKitWebDriver and the loopback fixture site of
# tests/fixtures/browser_site, each on a free port, in a private HOME and XDG
# folders under a fresh work folder; everything is stopped by process id on
# exit. Source it after procs.bash and peers.bash, with `fail` defined, and
# call `browser_window_setup NAME`; it sets work, artifacts, binary, src_dir,
# site_port and port (WebKitWebDriver's).
free_port() { node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"; }

browser_window_setup() {
  local name=$1
  bin_dir="${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}"
  src_dir="${BRINVEL_SOURCE_DIR:?BRINVEL_SOURCE_DIR is not set}"
  binary="$bin_dir/brinvel"
  if [ ! -x "$binary" ]; then
    if skip_requested window; then skip_peer window "$binary is not built"; fi
    fail "$binary is not built (configured with BRINVEL_BUILD_GTK=OFF?); set BRINVEL_SKIP_PEERS=window to skip"
  fi
  local tool
  for tool in Xvfb WebKitWebDriver node python3; do
    if ! command -v "$tool" >/dev/null; then
      if skip_requested window; then skip_peer window "$tool is missing"; fi
      fail "$tool is missing (scripts/install-deps installs it); set BRINVEL_SKIP_PEERS=window to skip"
    fi
  done

  work=$(mktemp -d "/tmp/brinvel-$name.XXXXXX")
  artifacts="$(dirname "$bin_dir")/test-artifacts"
  mkdir -p "$artifacts"
  pids=()
  trap 'stop_started; rm -rf "$work"' EXIT

  site_port=$(free_port)
  python3 -m http.server "$site_port" --bind 127.0.0.1 --directory "$src_dir/tests/fixtures/browser_site" \
    >"$work/site.log" 2>&1 &
  pids+=($!)
  wait_for 20 "the fixture site" bash -c "exec 3<>/dev/tcp/127.0.0.1/$site_port" 2>/dev/null

  start_xvfb "$work" || fail "no X server"
  start_session_bus "$work"
  mkdir -p "$work/home" "$work/tmp" "$work/xdg/data" "$work/xdg/cache" "$work/xdg/config"
  chmod 700 "$work/tmp"
  export HOME="$work/home" TMPDIR="$work/tmp" BRINVEL_LOG_DIR="$work/logs"
  export XDG_DATA_HOME="$work/xdg/data" XDG_CACHE_HOME="$work/xdg/cache" XDG_CONFIG_HOME="$work/xdg/config"
  export LANG=en_US.UTF-8
  unset LC_ALL LC_MESSAGES LANGUAGE BRINVEL_SUPERVISED
  export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
  export BRINVEL_NO_WATCHDOG=1 BRINVEL_TEST_AUTOMATION=1 NO_AT_BRIDGE=1

  start_webdriver "$work/webdriver.log" || fail "WebKitWebDriver did not start"
  port=$WEBDRIVER_PORT
}
