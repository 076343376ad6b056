#!/bin/bash
# The program's servers (the three translation proxies, the MCP host, the
# phone gateway on the loopback and an SSH host's SOCKS proxy) under hostile
# local clients, with the program under a soft limit of 1,024 open files:
# deeply nested bodies on every route, every route found in the servers'
# source under the hostile requests of its kind (tokens missing, wrong or in
# the query, web pages' origins, rebound host names, bodies that repeat a
# member, overflow a number, nest 10,000 deep, take the wrong shape, pass
# their limit or never end), then 2,000 idle and half-sent connections and
# 1,100 more on the SOCKS proxy (see lib/servers_hostile_driver.py).
set -u
WORK=$(mktemp -d)
cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
command -v prlimit >/dev/null || fail "prlimit is not installed"

# Its own instance number: ports and files of its own.
N=14
mkdir -p "$WORK/home"
mkdir -m 700 "$WORK/run"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" XDG_RUNTIME_DIR="$WORK/run"
unset CLAUDE_CONFIG_DIR XDG_DATA_HOME BRINVEL_RPC_ENDPOINT BRINVEL_TOKEN
ENDPOINT="$HOME/.local/share/com.quendal.tauri/mcp-rpc-instance-$N.json"
timeout 300 python3 "$LIB/servers_hostile_driver.py" "$BRINVEL_BIN_DIR/brinvel-invoke" "$ENDPOINT" "$N" ||
  fail "the servers under hostile clients"
echo "ok"
