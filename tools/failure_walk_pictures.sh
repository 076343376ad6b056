#!/usr/bin/env bash
# The pictures of five views' failures as a person meets them, in English and
# in Chinese (docs/walks/): the real program window under Xvfb, driven by
# tools/failure_walk_pictures.mjs through WebKitWebDriver, once per language
# in a fresh home whose only language setting is LANG. The failures are the
# same in every run: Tasks scanning and Files opening a folder that is not
# there, Git committing in a repository without an identity, Agents
# installing Codex with an npm that answers "not found" (a stand-in on the
# login shell's PATH), MCP reading a .claude.json cut short. Not a test: it takes pictures of whatever build it is
# given, so one build's pictures can be set beside another's.
# Usage: tools/failure_walk_pictures.sh STAGE BRINVEL_BINARY OUT_DIR [LANG...]
#   STAGE names the pictures (STAGE-en-tasks.png, ...); LANG is en and/or zh.
# Everything started here is stopped here, by process id.
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,13p' "$0" >&2; exit 2; }
stage=$1 binary=$(readlink -f "$2") out=$3
shift 3
langs=("$@")
[ ${#langs[@]} -gt 0 ] || langs=(en zh)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/scripts/lib/procs.bash"
fail() { echo "failure_walk_pictures: $*" >&2; exit 1; }
for tool in Xvfb WebKitWebDriver node git; do command -v "$tool" >/dev/null || fail "$tool is missing"; done
[ -x "$binary" ] || fail "$binary is not a program"
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d /tmp/brinvel-walk.XXXXXX)
pids=()
cleanup() { stop_started; rm -rf "$work"; }
trap cleanup EXIT
start_xvfb "$work" 1600x1000x24 || fail "no X server"
start_session_bus "$work"
export BRINVEL_NO_WATCHDOG=1 BRINVEL_TEST_AUTOMATION=1 NO_AT_BRIDGE=1 GIT_CONFIG_NOSYSTEM=1
unset BRINVEL_LOG_DIR BRINVEL_SUPERVISED LC_ALL LC_MESSAGES LANGUAGE

status=0
for lang in "${langs[@]}"; do
  run="$work/$lang"
  home="$run/home"
  mkdir -p "$home/bin" "$home/.npm-global" "$run/xdg/data" "$run/xdg/cache" "$run/xdg/config"
  # An npm that finds no such package, first on the login shell's PATH.
  cat >"$home/bin/npm" <<'NPM'
#!/bin/sh
case "$1" in
  prefix) echo "$HOME/.npm-global" ;;
  --version | -v) echo "10.9.0" ;;
  install | i)
    echo "npm error code E404" >&2
    echo "npm error 404 Not Found - GET https://packages.invalid/@openai%2fcodex - Not found" >&2
    exit 1 ;;
  *) echo "npm error code E404" >&2; exit 1 ;;
esac
NPM
  chmod +x "$home/bin/npm"
  printf 'export PATH="$HOME/bin:$PATH"\n' >"$home/.bash_profile"
  # A repository of a fresh account: git knows no identity and guesses none.
  (mkdir -p "$home/fresh" && cd "$home/fresh" && git init -q -b main && git config user.useConfigOnly true &&
    printf 'hello\n' >hello.txt) >/dev/null
  # Claude Code's file, cut short in the middle of its server list.
  printf '{"mcpServers": [1\n' >"$home/.claude.json"
  locale=en_US.UTF-8
  [ "$lang" = zh ] && locale=zh_CN.UTF-8
  (
    export LANG=$locale SHELL=/bin/bash HOME="$home" PATH="$home/bin:$PATH" XDG_DATA_HOME="$run/xdg/data" \
      XDG_CACHE_HOME="$run/xdg/cache" XDG_CONFIG_HOME="$run/xdg/config"
    exec WebKitWebDriver --port=0 >"$run/webdriver.log" 2>&1
  ) &
  driver=$!
  pids+=($driver)
  await_webdriver $driver "$run/webdriver.log" || fail "WebKitWebDriver did not start ($lang)"
  node "$here/failure_walk_pictures.mjs" "http://127.0.0.1:$WEBDRIVER_PORT" "$binary" "$out" "$stage" "$lang" \
    "$home/no-such-folder" "$home/fresh" || { status=1; tail -n 30 "$run/webdriver.log" >&2; }
  stop_tree "$driver"
done

# Pictures small enough for the repository: narrower, in 256 colours.
if command -v convert >/dev/null; then
  for f in "$out/$stage"-*.png; do
    [ -f "$f" ] && convert "$f" -resize '1280x>' -colors 256 "PNG8:$f"
  done
fi
exit "$status"
