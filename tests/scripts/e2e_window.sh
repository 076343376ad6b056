#!/usr/bin/env bash
# The real program window under Xvfb, driven through WebKitWebDriver by
# tests/e2e/window_driver.mjs: the page bridge's round trip to the GTK
# window, an event to the page, the refusal of outside pages, a screenshot,
# the report of a main thread that hangs in a command; then
# tests/e2e/interface_driver.mjs: first starts in English and Chinese from
# the locale, and the views as a new user meets them (with a conversation the
# real Codex had before, against a stand-in model API on loopback).
# Everything started here is stopped here, by process id.
# Usage: e2e_window.sh [window|en|zh] runs that part alone (ctest runs the
# three side by side); without one, all three one after the other.
set -euo pipefail
part=${1:-all}
case "$part" in all | window | en | zh) ;; *) echo "e2e_window: FAIL: no part \"$part\" (window, en or zh)"; exit 1 ;; esac
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/procs.bash" || exit 1

bin_dir="${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}"
src_dir="${BRINVEL_SOURCE_DIR:?BRINVEL_SOURCE_DIR is not set}"
binary="$bin_dir/brinvel"
source "$SCRIPT_DIR/lib/peers.bash" || exit 1
if [ ! -x "$binary" ]; then
  if skip_requested window; then
    skip_peer window "$binary is not built"
  fi
  echo "e2e_window: FAIL: $binary is not built (configured with BRINVEL_BUILD_GTK=OFF?); set BRINVEL_SKIP_PEERS=window to skip"
  exit 1
fi
for tool in Xvfb WebKitWebDriver node; do
  command -v "$tool" >/dev/null || { echo "e2e_window: $tool is missing (scripts/install-deps installs it)"; exit 1; }
done

work=$(mktemp -d /tmp/brinvel-e2e-window.XXXXXX)
artifacts="$(dirname "$bin_dir")/test-artifacts"
mkdir -p "$artifacts" "$work/home" "$work/xdg/data" "$work/xdg/cache" "$work/xdg/config"
pids=()

# A restarted program is no child of ours: it is found by the mark in its environment.
marked_programs() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$(readlink -f "$binary")" ] || continue
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qx "BRINVEL_E2E_MARK=$work" && echo "${p#/proc/}"
  done
}
cleanup() {
  local pid
  stop_started
  for pid in $(marked_programs); do stop_tree "$pid"; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A real agent on the PATH the program is started with, and nowhere else:
# the login shell (root's /etc/profile sets a PATH of its own) must not hide
# it. The npm cache stays the user's (read before HOME becomes private).
fail() { echo "e2e_window: FAIL: $*"; exit 1; }
source "$SCRIPT_DIR/lib/npm_agents.bash" || exit 1
install_agents "$work/agents" @anthropic-ai/claude-code @openai/codex
[ -x "$work/agents/node_modules/.bin/claude" ] || fail "no claude after the install"
[ -x "$work/agents/node_modules/.bin/codex" ] || fail "no codex after the install"
export BRINVEL_E2E_LAUNCH_PATH_AGENT="$work/agents/node_modules/.bin/claude"

start_xvfb "$work" || { echo "e2e_window: FAIL: no X server"; exit 1; }
start_session_bus "$work"

# The program inherits this environment from the driver.
export HOME="$work/home" XDG_DATA_HOME="$work/xdg/data" XDG_CACHE_HOME="$work/xdg/cache" XDG_CONFIG_HOME="$work/xdg/config"
export BRINVEL_NO_WATCHDOG=1 BRINVEL_TEST_AUTOMATION=1 NO_AT_BRIDGE=1
# A heartbeat line every 500 ms instead of 15 s, so that the driver sees a
# hang reported within seconds (read only together with BRINVEL_TEST_AUTOMATION).
export BRINVEL_TEST_HEARTBEAT_MS=500
export BRINVEL_E2E_MARK="$work" BRINVEL_MAIN_SHUTDOWN_FLAG="$work/main-shutdown.flag"
unset BRINVEL_LOG_DIR BRINVEL_SUPERVISED
status=0
if [ "$part" = all ] || [ "$part" = window ]; then
  start_webdriver "$work/webdriver.log" || { echo "e2e_window: FAIL: WebKitWebDriver did not start"; exit 1; }
  port=$WEBDRIVER_PORT
  driver_pid=${pids[-1]}
  node "$src_dir/tests/e2e/window_driver.mjs" "http://127.0.0.1:$port" "$binary" "$artifacts" \
    "$XDG_DATA_HOME/com.quendal.tauri" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "--- WebKitWebDriver and program output"
    tail -n 60 "$work/webdriver.log" || true
    echo "--- start-up log"
    tail -n 30 "$XDG_DATA_HOME/com.quendal.tauri/logs/brinvel-startup.log" 2>/dev/null || true
  fi
  stop_tree "$driver_pid"
fi
[ "$part" = window ] && exit "$status"

# The interface as a person meets it on a first start: a fresh home per
# language, the language coming from the locale alone. The Chinese labels
# need a CJK font on the machine (fonts-noto-cjk), as the run command installs.
if ! fc-list :lang=zh family 2>/dev/null | grep -q .; then
  echo "e2e_window: FAIL: no CJK font is installed (scripts/install-deps installs fonts-noto-cjk)"
  exit 1
fi

# Two conversations Claude Code recorded before the program was installed.
lay_conversations() {
  local home=$1 project="$1/work/shop" dir sid
  dir="$home/.claude/projects/$(printf '%s' "$project" | sed 's/[^A-Za-z0-9]/-/g')"
  mkdir -p "$project" "$dir"
  record() { # type uuid parent-json session time content-json
    printf '{"type":"%s","uuid":"%s","parentUuid":%s,"timestamp":"%s","sessionId":"%s","cwd":"%s","message":{"role":"%s","content":%s}}\n' \
      "$1" "$2" "$3" "$5" "$4" "$project" "$1" "$6"
  }
  sid=11111111-1111-4111-8111-111111111111
  { record user u1 null "$sid" 2026-12-10T09:00:00Z '"Why does the checkout total round wrongly?"'
    record assistant a1 '"u1"' "$sid" 2026-12-10T09:00:05Z '[{"type":"text","text":"The **rounding** happens before the discount:\n\n```python\ntotal = round(price) - discount\n```"}]'
  } >"$dir/$sid.jsonl"
  sid=22222222-2222-4222-8222-222222222222
  { record user u1 null "$sid" 2026-12-11T14:00:00Z '"Add a dark theme to the shop"'
    record assistant a1 '"u1"' "$sid" 2026-12-11T14:00:05Z '[{"type":"text","text":"Done: the theme uses CSS variables."}]'
  } >"$dir/$sid.jsonl"
}

# A conversation the real Codex had in the terminal, against a stand-in model
# API on loopback: the Codex chat's thread list must offer it.
python3 "$src_dir/tests/scripts/lib/responses_standin.py" "Hello from the stand-in." >"$work/standin.port" 2>"$work/standin.err" &
pids+=($!)
wait_started "${pids[-1]}" "the stand-in model API's port" test -s "$work/standin.port"
standin_port=$(head -1 "$work/standin.port")
[ -n "$standin_port" ] || fail "the stand-in model API did not start: $(cat "$work/standin.err")"
export STANDIN_API_KEY=sk-standin
lay_codex_conversation() {
  local home=$1
  mkdir -p "$home/.codex" "$home/work/shop"
  cat >"$home/.codex/config.toml" <<TOML
model = "standin-model"
model_provider = "standin"
[model_providers.standin]
name = "Stand-in"
base_url = "http://127.0.0.1:$standin_port/v1"
env_key = "STANDIN_API_KEY"
wire_api = "responses"
TOML
  (cd "$home/work/shop" && HOME="$home" CODEX_HOME="$home/.codex" timeout 120 "$work/agents/node_modules/.bin/codex" exec \
    --skip-git-repo-check "say hello from the terminal" >"$work/codex-exec.out" 2>&1) ||
    fail "codex exec: $(tail -5 "$work/codex-exec.out")"
  ls "$home/.codex/sessions"/*/*/*/rollout-*.jsonl >/dev/null 2>&1 || fail "codex exec left no conversation on disk"
}

langs=(en zh)
[ "$part" = all ] || langs=("$part")
for lang in "${langs[@]}"; do
  run="$work/first-$lang"
  mkdir -p "$run/home" "$run/xdg/data" "$run/xdg/cache" "$run/xdg/config"
  [ "$lang" = en ] && lay_conversations "$run/home" && lay_codex_conversation "$run/home"
  # Claude Code in npm's user prefix only (where the Agents view installs when
  # the global prefix is not the user's): the Chinese run launches it from there.
  if [ "$lang" = zh ]; then
    mkdir -p "$run/home/.npm-global/bin"
    ln -s "$(readlink -f "$work/agents/node_modules/.bin/claude")" "$run/home/.npm-global/bin/claude"
  fi
  locale=en_US.UTF-8
  [ "$lang" = zh ] && locale=zh_CN.UTF-8
  (
    unset LC_ALL LC_MESSAGES LANGUAGE
    [ "$lang" = en ] && export PATH="$work/agents/node_modules/.bin:$PATH"
    export LANG=$locale SHELL=/bin/bash HOME="$run/home" XDG_DATA_HOME="$run/xdg/data" \
      XDG_CACHE_HOME="$run/xdg/cache" XDG_CONFIG_HOME="$run/xdg/config"
    exec WebKitWebDriver --port=0 >"$run/webdriver.log" 2>&1
  ) &
  lang_driver=$!
  pids+=($lang_driver)
  await_webdriver $lang_driver "$run/webdriver.log" || { echo "e2e_window: FAIL: WebKitWebDriver did not start ($lang)"; exit 1; }
  port=$WEBDRIVER_PORT
  lang_status=0
  node "$src_dir/tests/e2e/interface_driver.mjs" "http://127.0.0.1:$port" "$binary" "$artifacts" "$lang" "$run/home" || lang_status=$?
  if [ "$lang_status" -ne 0 ]; then
    status=$lang_status
    echo "--- WebKitWebDriver and program output ($lang)"
    tail -n 40 "$run/webdriver.log" || true
  fi
  stop_tree "$lang_driver"
done
exit "$status"
