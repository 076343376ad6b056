# The MCP host inside a `brinvel-invoke --script` session of its own instance
# number, for the script tests that call its tools through the SDK client.
# Needs WORK, HOME, fail() and lib/procs.bash. Sets INVOKE_PID (stop it with
# stop_tree in the caller's clean-up), ENDPOINT and MCP_URL.
# start_host_session N
start_host_session() {
  ENDPOINT="$HOME/.local/share/com.quendal.tauri/mcp-rpc-instance-$1.json"
  mkfifo "$WORK/in"
  "$BRINVEL_BIN_DIR/brinvel-invoke" --instance="$1" --script <"$WORK/in" >"$WORK/out" 2>"$WORK/invoke.err" &
  INVOKE_PID=$!
  exec 3>"$WORK/in"
  wait_for 30 "the endpoint file" test -s "$ENDPOINT"
  MCP_URL=$(field mcpUrl <"$ENDPOINT")
}
# field KEY... <JSON: the value under the keys.
field() { python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1:]: v=v[k]
print(v)' "$@"; }
# host_call ID CMD ARGS: the reply's "ok" value as JSON (fails on an error).
host_call() {
  echo "{\"id\":$1,\"cmd\":\"$2\",\"args\":$3}" >&3
  wait_for 60 "the reply to $2" grep -q "^{\"id\":$1," "$WORK/out"
  grep "^{\"id\":$1," "$WORK/out" | python3 -c 'import json,sys; r=json.load(sys.stdin); print(json.dumps(r["ok"]))' ||
    fail "$2 answered $(grep "^{\"id\":$1," "$WORK/out")"
}
