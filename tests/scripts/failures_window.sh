#!/usr/bin/env bash
# Failures of every origin, walked in the real window under Xvfb by
# tests/e2e/failures_driver.mjs in both interface languages, each with the
# system locale of the other language (the system's and the libraries' own
# words then come in the language the person did not choose): a relative path
# typed into Git and Files, a pull that conflicts (git's own words), a fetch
# from a port nobody listens on (curl's words, passed on by git), a
# folder the program may not read, Claude Code's
# settings.json and Codex's config.toml broken, API profiles tested against an
# unresolvable host and a stand-in server on loopback answering 401 and a body
# that is no JSON, WebDAV sync against an unresolvable host, SSH hosts that
# refuse or do not resolve, and the update check against addresses that do
# not answer. Each view must show its failure once, in the chosen language,
# with no raw code; a screenshot of each view and language goes to the
# test-artifacts folder.
# Usage: failures_window.sh [en|zh] walks the English or the Chinese
# interface (ctest runs the two side by side); without one, both.
set -euo pipefail
part=${1:-all}
case "$part" in all | en | zh) ;; *) echo "failures_window: FAIL: no part \"$part\" (en or zh)"; exit 1 ;; esac
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/procs.bash" || exit 1
source "$SCRIPT_DIR/lib/peers.bash" || exit 1
fail() { echo "failures_window: FAIL: $*"; exit 1; }

bin_dir="${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}"
src_dir="${BRINVEL_SOURCE_DIR:?BRINVEL_SOURCE_DIR is not set}"
binary="$bin_dir/brinvel"
require_window "$binary"
vite_node="$src_dir/ui/node_modules/.bin/vite-node"
[ -x "$vite_node" ] || fail "$vite_node is missing (scripts/install-deps installs the interface's packages)"
fc-list :lang=zh family 2>/dev/null | grep -q . || fail "no CJK font is installed (scripts/install-deps installs fonts-noto-cjk)"

work=$(mktemp -d /tmp/brinvel-failures-window.XXXXXX)
artifacts="$(dirname "$bin_dir")/test-artifacts"
mkdir -p "$artifacts"
pids=()
cleanup() {
  stop_started
  chmod -R u+rwx "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The system's words come from the locale the program is started in: one
# that is not installed leaves them in English whatever LANG says. A locale
# the machine lacks is compiled into the test's own folder (LOCPATH), from
# the definitions the locales package installs.
locales_dir=""
have_locale() { locale -a 2>/dev/null | sed 's/utf8/UTF-8/' | grep -qx "$1"; }
for want in en_US.UTF-8 zh_CN.UTF-8; do
  have_locale "$want" && continue
  command -v localedef >/dev/null || fail "the locale $want is missing and localedef is not there (scripts/install-deps installs locales)"
  locales_dir="$work/locales"
  mkdir -p "$locales_dir"
  localedef -i "${want%%.*}" -f UTF-8 "$locales_dir/$want" >"$work/localedef.log" 2>&1 ||
    fail "the locale $want could not be made: $(tail -3 "$work/localedef.log")"
done
[ -f /usr/share/locale/zh_CN/LC_MESSAGES/libc.mo ] ||
  fail "the C library's Chinese messages are missing (scripts/install-deps installs libc-l10n)"

# A stand-in model API on loopback: /unauthorized answers 401 with the
# provider's JSON, /garbled answers 200 with a body that is no JSON.
cat >"$work/standin.py" <<'PY'
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length: self.rfile.read(length)
        if "/unauthorized" in self.path:
            code, body = 401, b'{"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}'
        elif "/garbled" in self.path:
            code, body = 200, b'<html>not the API</html>'
        else:
            code, body = 404, b'{}'
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = answer
    def log_message(self, *a): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/standin.py" >"$work/standin.port" 2>"$work/standin.err" &
pids+=($!)
wait_started "${pids[-1]}" "the stand-in server's port" test -s "$work/standin.port"
standin_port=$(head -1 "$work/standin.port")
[ -n "$standin_port" ] || fail "the stand-in server did not start: $(cat "$work/standin.err")"
# A loopback port nothing listens on: bound by the system, then let go.
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

start_xvfb "$work" || fail "no X server"
start_session_bus "$work"
export BRINVEL_NO_WATCHDOG=1 BRINVEL_TEST_AUTOMATION=1 NO_AT_BRIDGE=1
unset BRINVEL_LOG_DIR BRINVEL_SUPERVISED LC_ALL LC_MESSAGES LANGUAGE

# Root reads any folder: the program runs without the two capabilities that
# let it, so a folder closed to its owner is closed to it too.
no_override=()
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null || fail "setpriv is missing (util-linux)"
  no_override=(setpriv --inh-caps=-all --bounding-set=-dac_override,-dac_read_search --)
fi

langs=(en zh)
[ "$part" = all ] || langs=("$part")
status=0
for lang in "${langs[@]}"; do
  run="$work/$lang"
  home="$run/home"
  mkdir -p "$home/.claude" "$home/.codex" "$home/project" "$run/xdg/data" "$run/xdg/cache" "$run/xdg/config"
  # Settings files broken as a hand edit breaks them.
  printf '{\n  "model": "opus",\n  "env": {\n}\n' >"$home/.claude/settings.json"
  printf 'model = "gpt-5"\n[profiles.work\nmodel = 1\n' >"$home/.codex/config.toml"
  mkdir -p "$run/locked/inside"
  chmod 000 "$run/locked"
  # A repository whose remote moved on: a pull conflicts, and git says so in its own words.
  (
    git init -q --bare -b main "$run/diverged.git" && git init -q -b main "$home/diverged" && cd "$home/diverged" &&
      git config user.name 'Test User' && git config user.email t@example.invalid && git config pull.rebase false &&
      printf '1\n' >f && git add f && git commit -qm one && git remote add origin "$run/diverged.git" &&
      git push -q -u origin main && git clone -q "$run/diverged.git" "$run/other" && cd "$run/other" && printf '2\n' >f &&
      git -c user.name=O -c user.email=o@example.invalid commit -qam two && git push -q &&
      cd "$home/diverged" && printf '3\n' >f && git commit -qam three
  ) >"$run/git-fixture.log" 2>&1 || fail "the diverged repository: $(tail -3 "$run/git-fixture.log")"
  # A repository whose remote is a loopback port nobody listens on: git passes curl's words on.
  git init -q -b main "$home/unreachable" &&
    git -C "$home/unreachable" remote add origin "http://127.0.0.1:$closed_port/r.git" ||
    fail "the repository with an unreachable remote"
  # The interface's language is chosen in the window; the system speaks the other one.
  locale=zh_CN.UTF-8
  [ "$lang" = zh ] && locale=en_US.UTF-8
  (
    [ -n "$locales_dir" ] && export LOCPATH="$locales_dir"
    export LANG=$locale SHELL=/bin/bash HOME="$home" XDG_DATA_HOME="$run/xdg/data" \
      XDG_CACHE_HOME="$run/xdg/cache" XDG_CONFIG_HOME="$run/xdg/config"
    exec "${no_override[@]}" WebKitWebDriver --port=0 >"$run/webdriver.log" 2>&1
  ) &
  lang_driver=$!
  pids+=($lang_driver)
  await_webdriver $lang_driver "$run/webdriver.log" || fail "WebKitWebDriver did not start ($lang)"
  lang_status=0
  (cd "$src_dir/ui" && "$vite_node" "$src_dir/tests/e2e/failures_driver.mjs" -- "http://127.0.0.1:$WEBDRIVER_PORT" "$binary" \
    "$artifacts" "$lang" "$home" "$run/locked" "http://127.0.0.1:$standin_port" "$closed_port") || lang_status=$?
  if [ "$lang_status" -ne 0 ]; then
    status=$lang_status
    echo "--- WebKitWebDriver and program output ($lang)"
    tail -n 40 "$run/webdriver.log" || true
  fi
  stop_tree "$lang_driver"
done
exit "$status"
