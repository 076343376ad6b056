#!/bin/bash
# Project tasks with real peers: a fixture project of every scanner stack is
# scanned and imported through the program's own rows inside a
# `brinvel-invoke --script` session; a real dev server (python3 -m
# http.server) runs as a task in a terminal of the terminal backend, is seen
# listening, has its port cleared and is stopped; a command that ends by
# itself is recorded as crashed with its code; a listener that ignores TERM
# is killed; the program's own MCP port is refused. Then the official MCP SDK
# client lists, scans and starts tasks by command and by intent. Last, in the
# real window, the Tasks view scans the project, runs its dev server, sees it
# listening, frees its port and stops it (tests/e2e/tasks_driver.mjs).
set -u
WORK=$(mktemp -d)
INVOKE_PID=""
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$INVOKE_PID" ]; then stop_tree "$INVOKE_PID"; wait "$INVOKE_PID" 2>/dev/null || true; fi
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/invoke.err" ] && tail -20 "$WORK/invoke.err"; exit 1; }
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
LIB="$HERE/lib"
source "$LIB/peers.bash" || exit 1
source "$LIB/procs.bash" || exit 1
source "$LIB/npm_agents.bash" || exit 1

command -v lsof >/dev/null || command -v ss >/dev/null || fail "lsof or ss is needed to find a port's listeners"
install_agents "$WORK/agents" @modelcontextprotocol/sdk
cp "$LIB/mcp_tools_client.mjs" "$WORK/agents/"
# A port that is free now and that nobody is handed before the task binds it.
# A port of the kernel's ephemeral range (what binding port 0 gives) is not:
# between its choice and the task's start, any bind to port 0 on the machine
# (the WebDriver's port, the program's own loopback servers, other tests)
# may take it, and the task then finds its port held by a process it must not
# end. So the port comes from below that range, where only fixed ports live.
free_port() {
  python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
if low < 12000:
    raise SystemExit("the ephemeral port range starts at %d: no room below it for the test's ports" % low)
for _ in range(500):
    port = random.randrange(10000, low)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    raise SystemExit("no free port below the ephemeral range")
PY
}

N=14
mkdir -p "$WORK/home"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset CLAUDE_CONFIG_DIR XDG_DATA_HOME BRINVEL_RPC_ENDPOINT BRINVEL_TOKEN BRINVEL_PTY_HOST_ENDPOINT BRINVEL_PTY_HOST_AUTO
DATA="$HOME/.local/share/com.quendal.tauri"
ENDPOINT="$DATA/mcp-rpc-instance-$N.json"

# The fixture project: one small real file per stack.
P="$WORK/proj"
mkdir -p "$P/web" "$P/svc/api" "$P/svc/app" "$P/tools"
cat >"$P/package.json" <<'JSON'
{"name":"fixture","scripts":{"dev":"vite --port 5174","build":"tsc","predev":"true"}}
JSON
touch "$P/pnpm-lock.yaml"
echo '{"scripts":{"start":"node server.js"}}' >"$P/web/package.json"
printf '[package]\nname = "fx"\n[[bin]]\nname = "server"\n' >"$P/Cargo.toml"
printf 'module fx\n' >"$P/go.mod"
printf 'package main\nfunc main() {}\n' >"$P/main.go"
printf '[project]\ndependencies = ["fastapi"]\n' >"$P/pyproject.toml"
: >"$P/main.py"
printf 'services:\n  web:\n    image: nginx\n  db:\n    image: postgres\n' >"$P/docker-compose.yml"
printf 'build:\n\tcc -o app main.c\ntest: build\n\t./app\n.PHONY: build test\n' >"$P/Makefile"
printf '<project><modules><module>api</module><module>app</module></modules></project>\n' >"$P/svc/pom.xml"
printf '<project><artifactId>api</artifactId></project>\n' >"$P/svc/api/pom.xml"
printf '<project><build><plugins><plugin>spring-boot-maven-plugin</plugin></plugins></build></project>\n' >"$P/svc/app/pom.xml"
mkdir -p "$P/svc/app/src/main/resources"
printf 'server.port = 9001\n' >"$P/svc/app/src/main/resources/application.properties"
mkdir -p "$P/svc/app/src/main/java/fx"
printf '@SpringBootApplication\npublic class App {}\n' >"$P/svc/app/src/main/java/fx/App.java"
printf 'plugins { id "application" }\n' >"$P/tools/build.gradle"
printf '#!/bin/sh\nexec java -jar gradle-wrapper.jar "$@"\n' >"$P/tools/gradlew"
printf '#!/bin/sh\nPORT=8123 python3 -m http.server "$PORT"\n' >"$P/serve.sh"
printf 'echo %%1\n' >"$P/setup.bat"

mkfifo "$WORK/in"
"$BRINVEL_BIN_DIR/brinvel-invoke" --instance=$N --script <"$WORK/in" >"$WORK/out" 2>"$WORK/invoke.err" &
INVOKE_PID=$!
exec 3>"$WORK/in"
wait_for 120 "the endpoint file" test -s "$ENDPOINT"

echo 0 >"$WORK/next_id"
# reply CMD ARGS: sends a call and prints its whole reply line.
reply() {
  local id=$(($(cat "$WORK/next_id") + 1))
  echo $id >"$WORK/next_id"
  echo "{\"id\":$id,\"cmd\":\"$1\",\"args\":$2}" >&3
  wait_for 120 "the reply to $1" grep -q "^{\"id\":$id," "$WORK/out"
  grep "^{\"id\":$id," "$WORK/out"
}
# call CMD ARGS: the reply's "ok" value (fails on an error).
call() {
  local r
  r=$(reply "$1" "$2") || exit 1
  python3 -c 'import json,sys; r=json.loads(sys.argv[1]); "ok" in r or sys.exit(1); print(json.dumps(r["ok"]))' "$r" ||
    fail "$1 answered $r"
}
py() { python3 -c "$1" "${@:2}"; }

# ---- scan and import ---------------------------------------------------------
scan=$(call scan_project_tasks "{\"projectPath\":\"$P\"}")
py '
import json, sys
c = json.loads(sys.argv[1])
cmds = [x["command"] for x in c]
want = ["pnpm run build", "pnpm run dev", "cargo run --bin server", "docker compose -f docker-compose.yml up web",
        "make build", "make test", "uvicorn main:app --reload", "go run .", "bash ./serve.sh",
        "cd -- '"'"'web'"'"' && npm run start", "svc/app: @SpringBootApplication fx.App", "./gradlew run"]
srcs = [x["source"] for x in c]
for w in want:
    assert w in cmds or w in srcs, (w, cmds)
assert cmds[0] == "pnpm run build", cmds[:3]
assert not any(".bat" in x for x in cmds), cmds
boot = next(x for x in c if x["source"] == "svc/app: @SpringBootApplication fx.App")
assert boot["port_hint"] == 9001, boot
assert next(x for x in c if x["command"] == "bash ./serve.sh")["port_hint"] == 8123
' "$scan" || fail "scan_project_tasks: $scan"
imported=$(call create_project_tasks_batch "{\"projectPath\":\"$P\",\"candidates\":$scan}")
py 'import json,sys; t=json.loads(sys.argv[1]); n=len(json.loads(sys.argv[2])); assert len(t)==n, (len(t), n); assert [x["display_order"] for x in t]==list(range(n))' "$imported" "$scan" ||
  fail "create_project_tasks_batch: $imported"
bad=$(reply get_project_task '{"id":999999}')
echo "$bad" | grep -q '"code":"NOT_FOUND"' || fail "a missing task: $bad"
bad=$(reply scan_project_tasks "{\"projectPath\":\"$P/package.json\"}")
echo "$bad" | grep -q "是普通文件，这里需要一个文件夹" || fail "scan of a file: $bad"

# ---- a real dev server as a task --------------------------------------------
PORT=$(free_port)
task=$(call create_project_task "{\"input\":{\"project_path\":\"$P\",\"name\":\"http\",\"command\":\"python3 -m http.server $PORT --bind 127.0.0.1\",\"port_hint\":$PORT}}")
TID=$(py 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$task")
[ "$(call check_port_listening "{\"port\":$PORT}")" = false ] || fail "port $PORT listens before the start"
term=$(call start_project_task "{\"taskId\":$TID,\"cols\":100,\"rows\":30}")
again=$(call start_project_task "{\"taskId\":$TID,\"cols\":100,\"rows\":30}")
[ "$term" = "$again" ] || fail "a second start spawned another terminal ($term, $again)"
listening() { [ "$(call check_port_listening "{\"port\":$PORT}")" = true ]; }
wait_for 120 "the task's server on $PORT" listening
curl -fsS "http://127.0.0.1:$PORT/" | grep -q "package.json" || fail "the server does not serve the project folder"
status_of() {
  call get_project_tasks_runtime_status '{}' | py 'import json,sys; print(next(s["status"] for s in json.load(sys.stdin) if s["task_id"]==int(sys.argv[1])))' "$1"
}
[ "$(status_of $TID)" = running ] || fail "runtime status of a started task: $(status_of $TID)"
n=$(call stop_port_process "{\"port\":$PORT}")
[ "$n" = 1 ] || fail "stop_port_process ended $n processes"
listening && fail "port $PORT still listens after stop_port_process"
call stop_project_task "{\"taskId\":$TID}" >/dev/null
[ "$(status_of $TID)" = idle ] || fail "a stopped task is $(status_of $TID)"

# A command whose shell ends with 3 is recorded as crashed with its code.
crash=$(call create_project_task "{\"input\":{\"project_path\":\"$P\",\"name\":\"crash\",\"command\":\"echo 'it is'; exit 3\"}}")
CID=$(py 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$crash")
call start_project_task "{\"taskId\":$CID,\"cols\":80,\"rows\":24}" >/dev/null
crashed() { [ "$(status_of $CID)" = crashed ]; }
wait_for 120 "the crashed record" crashed
call get_project_tasks_runtime_status '{}' | py 'import json,sys; s=next(s for s in json.load(sys.stdin) if s["task_id"]==int(sys.argv[1])); assert s["exit_code"]==3 and s["exited_at"] and s["started_at"], s' "$CID" ||
  fail "the exit record"

# A program that fails while its shell stays open for reading what it wrote
# (how "npm run fail" runs): the run reports the program's end and its code
# with its terminal still listed, and a start runs it again in a new terminal.
fails=$(call create_project_task "{\"input\":{\"project_path\":\"$P\",\"name\":\"fails\",\"command\":\"sh -c 'echo failing; exit 3'\"}}")
FID=$(py 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$fails")
first=$(call start_project_task "{\"taskId\":$FID,\"cols\":80,\"rows\":24}")
ended() { [ "$(status_of $FID)" = crashed ]; }
wait_for 20 "the failed program's end" ended
call get_project_tasks_runtime_status '{}' | py 'import json,sys; s=next(s for s in json.load(sys.stdin) if s["task_id"]==int(sys.argv[1])); assert s["exit_code"]==3 and s["pty_pid"]==int(sys.argv[2]) and s["exited_at"], s' "$FID" "$first" ||
  fail "the failed program's record while its terminal stays open"
second=$(call start_project_task "{\"taskId\":$FID,\"cols\":80,\"rows\":24}")
[ "$second" != "$first" ] || fail "a start after the program ended kept the old terminal $first"
call stop_project_task "{\"taskId\":$FID}" >/dev/null

gone() { ! kill -0 "$1" 2>/dev/null; }
# A listener that ignores TERM is killed after the grace period.
PORT2=$(free_port)
python3 -c '
import signal, socket, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen()
time.sleep(120)' "$PORT2" &
STUBBORN=$!
pids+=($STUBBORN)
wait_for 120 "the stubborn listener" bash -c "echo > /dev/tcp/127.0.0.1/$PORT2" 2>/dev/null
[ "$(call stop_port_process "{\"port\":$PORT2}")" = 1 ] || fail "the stubborn listener was not counted"
# Gone once the call has returned (the moment left is this shell reaping it).
wait_for 2 "the end of the listener that ignores TERM" gone $STUBBORN

# A Spring Boot start takes its port over from the process that holds it.
PORT3=$(free_port)
python3 -m http.server "$PORT3" --bind 127.0.0.1 >/dev/null 2>&1 &
HOLDER=$!
pids+=($HOLDER)
wait_for 120 "the old server on $PORT3" bash -c "echo > /dev/tcp/127.0.0.1/$PORT3" 2>/dev/null
boot=$(call create_project_task "{\"input\":{\"project_path\":\"$P\",\"name\":\"boot\",\"command\":\"python3 -m http.server $PORT3 --bind 127.0.0.1\",\"port_hint\":$PORT3,\"source\":\"./pom.xml:spring-boot-maven-plugin\"}}")
BID=$(py 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$boot")
call start_project_task "{\"taskId\":$BID,\"cols\":80,\"rows\":24}" >/dev/null
wait_for 2 "the end of the old holder of the Spring Boot task's port" gone $HOLDER
wait_for 120 "the Spring Boot task's server on $PORT3" bash -c "echo > /dev/tcp/127.0.0.1/$PORT3" 2>/dev/null
[ "$(status_of $BID)" = running ] || fail "the Spring Boot task is $(status_of $BID) after taking over its port"
call stop_project_task "{\"taskId\":$BID}" >/dev/null
call delete_project_task "{\"id\":$BID}" >/dev/null

# The program's own port (its MCP endpoint) is refused.
MCP_PORT=$(py 'import json,sys,urllib.parse; print(urllib.parse.urlparse(json.load(open(sys.argv[1]))["mcpUrl"]).port)' "$ENDPOINT")
own=$(reply stop_port_process "{\"port\":$MCP_PORT}")
echo "$own" | grep -q "被本应用自身占用" || fail "stop_port_process on the program's own port: $own"
bad=$(reply stop_port_process '{"port":0}')
echo "$bad" | grep -q '"code":"INVALID_INPUT"' || fail "port 0: $bad"

# ---- the task tools through the official MCP SDK client ------------------------
full=$(call create_mcp_token '{"name":"sdk-tasks"}' | py 'import json,sys; print(json.load(sys.stdin)["token"])')
MCP_URL=$(py 'import json,sys; print(json.load(open(sys.argv[1]))["mcpUrl"])' "$ENDPOINT")
call start_project_task "{\"taskId\":$TID,\"cols\":100,\"rows\":30}" >/dev/null
EMPTY="$WORK/empty"
mkdir -p "$EMPTY"
CALLS=$(cat <<JSON
[["list_project_tasks", {"project_path": "$P"}],
 ["scan_project_tasks", {"project_path": "$P"}],
 ["scan_project_tasks", {"project_path": "$P/nowhere"}],
 ["resolve_and_start_task", {"project_path": "$EMPTY", "command": "python3 -m http.server 1"}],
 ["resolve_and_start_task", {"project_path": "$P", "intent": "启动我的项目"}],
 ["resolve_and_start_task", {"project_path": "$P", "intent": "http"}],
 ["resolve_and_start_task", {"project_path": "$P"}],
 ["resolve_and_start_task", {"project_path": "$P", "task_id": 999999}]]
JSON
)
sdk=$(cd "$WORK/agents" && timeout 120 node mcp_tools_client.mjs http "$MCP_URL" "$full" "$CALLS" 2>&1)
echo "$sdk" >"$WORK/sdk.json"
python3 - "$WORK/sdk.json" "$TID" <<'PY' || fail "the task tools through the SDK client: $sdk"
import json, sys
out = json.load(open(sys.argv[1]))
tid = int(sys.argv[2])
assert "refused" not in out, out.get("refused")
c = out["calls"]
listed = c[0]["data"]
assert not c[0]["isError"] and listed["count"] == len(listed["tasks"]) > 10, listed
http = next(t for t in listed["tasks"] if t["id"] == tid)
assert http["status"] == "running" and http["category"] == "other", http
assert all(t["status"] == "idle" for t in listed["tasks"] if t["id"] != tid)
scan = c[1]["data"]
assert scan["count"] == len(scan["candidates"]) and scan["candidates"][0]["category"] in ("other", "frontend"), scan
assert c[2]["isError"] and c[2]["data"].startswith("[notfound] 不是有效目录"), c[2]
# No main window in this session: the created task waits for it.
made = c[3]["data"]
assert made["status"] == "created_pending" and made["created"] is True and made["task"]["command"] == "python3 -m http.server 1", made
assert made["task"]["source"] == "mcp:resolve_and_start", made
need = c[4]["data"]
assert need["status"] == "need_create" and len(need["candidates"]) == scan["count"], need
scores = [x["command"] for x in need["candidates"]]
assert scores.index("pnpm run dev") < scores.index("pnpm run build"), scores
one = c[5]["data"]
assert one["status"] == "created_pending" and one["task"]["id"] == tid and one["created"] is False, one
assert c[6].get("rpcError") == -32602 and "one of" in c[6]["message"] and "`intent`" in c[6]["message"], c[6]
assert c[7]["isError"] and c[7]["data"].startswith("[notfound] 项目任务 999999 不存在"), c[7]
PY

# The other rows of the Tasks view.
call update_project_task "{\"id\":$TID,\"input\":{\"name\":\"http server\",\"env\":{\"A\":\"1\"}}}" >/dev/null
call get_project_task "{\"id\":$TID}" | py 'import json,sys; t=json.load(sys.stdin); assert t["name"]=="http server" and t["env"]=={"A":"1"}, t' ||
  fail "update_project_task"
bad=$(reply update_project_task '{"id":999999,"input":{}}')
echo "$bad" | grep -q '"code":"NOT_FOUND"' || fail "update of a missing task: $bad"
[ "$(call get_project_task_ui_state "{\"projectPath\":\"$P\"}")" = "{\"projectPath\": \"$P\", \"isFolded\": false, \"isPinned\": false}" ] ||
  fail "the panel state of a new project"
call set_project_task_ui_state "{\"projectPath\":\"$P\",\"isFolded\":true,\"isPinned\":true}" >/dev/null
call get_project_task_ui_state "{\"projectPath\":\"$P\"}" | grep -q '"isFolded": true, "isPinned": true' || fail "the panel state kept"
call resolve_task_artifact_dir "{\"taskId\":$TID}" | py 'import json,sys; r=json.load(sys.stdin); assert r=={"path":sys.argv[1],"found":False}, r' "$P" ||
  fail "resolve_task_artifact_dir"
first=$(call restart_project_task "{\"taskId\":$TID,\"cols\":80,\"rows\":24}")
second=$(call restart_project_task "{\"taskId\":$TID,\"cols\":80,\"rows\":24}")
[ "$first" != "$second" ] || fail "a restart kept the old terminal ($first)"
[ "$(status_of $TID)" = running ] || fail "a restarted task is $(status_of $TID)"
[ "$(call report_task_started '{"reqId":123456,"ok":true}')" = null ] || fail "a receipt nobody waits for"
call delete_project_task "{\"id\":$CID}" >/dev/null
call delete_project_task '{"id":999999}' >/dev/null
call list_all_project_tasks '{}' | py 'import json,sys; t=json.load(sys.stdin); assert all(x["id"]!=int(sys.argv[1]) for x in t) and len(t)>10, len(t)' "$CID" ||
  fail "list_all_project_tasks after a delete"

# The running task ends with its project's tasks.
n=$(call delete_all_project_tasks "{\"projectPath\":\"$P\"}")
[ "$n" -gt 10 ] || fail "delete_all_project_tasks removed $n"
[ "$(call list_project_tasks "{\"projectPath\":\"$P\"}")" = "[]" ] || fail "tasks left after delete_all"

# ---- the Tasks view of the real window ------------------------------------------
WPORT=$(free_port)
printf 'PORT=%s\nexec python3 -m http.server "$PORT" --bind 127.0.0.1\n' "$WPORT" >"$P/dev.sh"
source "$LIB/window_session.bash" || exit 1
run_window_driver tasks_driver.mjs "$P" "$WORK/xdg/data/com.quendal.tauri/mcp-rpc.json" "$WORK/agents"
python3 -c 'import socket,sys; s=socket.socket(); sys.exit(0 if s.connect_ex(("127.0.0.1", int(sys.argv[1]))) else 1)' "$WPORT" ||
  fail "the window's dev server still listens on $WPORT"
echo "PASS"
