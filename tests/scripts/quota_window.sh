#!/usr/bin/env bash
# The Quota page in the real program window: the GTK program under Xvfb,
# driven through WebKitWebDriver by tests/e2e/quota_driver.mjs. The home holds
# a login of Claude Code, Codex (the real Codex from npm, its app-server
# answering against the stand-in backend), Grok, Kimi Code, the OpenCode Go
# key and a MiniMax profile; the probes go to loopback stand-ins of the
# providers. A refresh of every account from the page fills every account's
# meters. Everything started here is stopped here, by process id.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
LIB="$here/lib"
source "$LIB/procs.bash" || exit 1
source "$LIB/peers.bash" || exit 1
fail() { echo "quota_window: FAIL: $*"; exit 1; }

bin_dir="${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}"
src_dir="${BRINVEL_SOURCE_DIR:?BRINVEL_SOURCE_DIR is not set}"
binary="$bin_dir/brinvel"
require_window "$binary"

WORK=$(mktemp -d /tmp/brinvel-quota-window.XXXXXX)
artifacts="$(dirname "$bin_dir")/test-artifacts"
mkdir -p "$artifacts"
pids=()
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$LIB/npm_agents.bash" || exit 1
source "$LIB/quota_fixture.bash" || exit 1

start_xvfb "$WORK" || fail "no X server"
start_session_bus "$WORK"
mkdir -p "$WORK/tmp" "$WORK/xdg/cache" "$WORK/xdg/config"
chmod 700 "$WORK/tmp"
# The login shell the program asks for its PATH: the one with the real Codex.
printf '#!/bin/sh\necho "PATH=%s:%s"\n' "$(dirname "$CODEX")" "$(dirname "$(command -v node)"):/usr/bin:/bin" >"$WORK/shell"
chmod +x "$WORK/shell"
export SHELL="$WORK/shell" TMPDIR="$WORK/tmp" XDG_CACHE_HOME="$WORK/xdg/cache" XDG_CONFIG_HOME="$WORK/xdg/config"
export LANG=en_US.UTF-8 NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
unset LC_ALL LC_MESSAGES LANGUAGE BRINVEL_SUPERVISED
export BRINVEL_NO_WATCHDOG=1 BRINVEL_TEST_AUTOMATION=1 NO_AT_BRIDGE=1

port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
WebKitWebDriver --port="$port" >"$WORK/webdriver.log" 2>&1 &
pids+=($!)

status=0
node "$src_dir/tests/e2e/quota_driver.mjs" "http://127.0.0.1:$port" "$binary" "$artifacts" "$MM_ID" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- WebKitWebDriver and program output"
  tail -n 60 "$WORK/webdriver.log" || true
  echo "--- requests the quota stand-in got"
  cat "$WORK/quota.log" 2>/dev/null || true
fi
exit "$status"
