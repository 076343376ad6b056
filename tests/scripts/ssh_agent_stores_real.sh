#!/bin/bash
# The other agents' session stores on an SSH host against Debian's sshd on
# loopback: Grok, Kimi Code, Pi, Antigravity and Gemini stores in the agents'
# own file shapes are written both into this machine's home and into the
# host's; the host's listing of a project names the sessions the local reader
# names on the same files, each is found on the host, an id that is no plain
# name is refused, and another project lists nothing. Their conversations are
# read by the agents' own readers and exported as this machine's are, and
# searched as this machine's are. Gemini CLI's chats of the newer layout
# (JSON lines in tmp/<short name>/chats, the name given by projects.json; the
# fixture Gemini CLI 0.61 wrote) are listed, found, titled, read, searched
# and discovered on the host as here. OpenCode keeps one database, so the host
# lists and reads through its program: a stand-in `opencode` where its
# installer puts it, found by the host's environment probe; its search reads a
# real database, written by the real opencode from npm, on both sides.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$HERE/lib/sshd.bash" || exit 1
sshd_test_begin
# Installed while HOME is still the user's, whose npm cache serves it.
source "$HERE/lib/npm_agents.bash" || exit 1
install_agents "$WORK/agents" opencode-ai
OPENCODE="$WORK/agents/node_modules/.bin/opencode"
[ -x "$OPENCODE" ] || fail "opencode missing after the install"

sshd_prepare host_a
sshd_write_config "$S/sshd_a.conf" "$S/host_a"
sshd_client_env
unset GROK_HOME KIMI_CODE_HOME PI_CODING_AGENT_DIR XDG_DATA_HOME

# The same stores on both sides, times kept.
python3 - "$HOME" "$REMOTE_HOME" "$WORK/project" "$HERE/../fixtures/gemini/jsonl" <<'PY' || fail "the fixture stores"
import hashlib, json, os, shutil, sqlite3, sys
LOCAL, REMOTE, PROJECT, GEMINI_JSONL = sys.argv[1:5]

def put(home, rel, body, mtime):
    path = os.path.join(home, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(body if isinstance(body, bytes) else body.encode())
    os.utime(path, (mtime, mtime))
    return path

def lines(*records):
    return "".join(json.dumps(r) + "\n" for r in records)

def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)

def field(n, payload):
    return varint(n << 3 | 2) + varint(len(payload)) + payload

def store(home):
    # Grok: sessions/<group>/<session>/ with summary.json and updates.jsonl.
    def grok(group, folder, summary, prompt, t):
        d = f".grok/sessions/{group}/{folder}"
        put(home, d + "/updates.jsonl", lines({"jsonrpc": "2.0", "method": "session/update", "params": {"update": {
            "sessionUpdate": "user_message_chunk", "content": {"type": "text", "text": prompt}}}}), t)
        put(home, d + "/summary.json", json.dumps(summary), t)
        os.utime(os.path.join(home, d), (t, t))
    # Each side's files are its own, so a row is dated by what the files
    # hold and by their modification (a file's birth is its side's own).
    grok("g1", "dir-a", {"info": {"sessionId": "gk-a", "cwd": PROJECT}, "title": "Grok on the host",
                         "created_at": "2026-01-31T09:00:00Z"}, "grok a", 1769850300)
    grok("g1", "dir-b", {"cwd": PROJECT + "/", "updated_at": 1769850400, "createdAt": 1769850000}, "grok b", 1769850400)
    grok("g2", "dir-c", {"cwd": "/elsewhere"}, "grok c", 1769850500)
    # Kimi Code: the index names each session's folder and working directory.
    index = []
    for sid, work, t in (("km-a", PROJECT, 1769850300), ("km-b", PROJECT + "/", 1769850400), ("km-c", "/elsewhere", 1769850500)):
        d = f".kimi-code/sessions/ws/{sid}"
        put(home, d + "/agents/main/wire.jsonl", lines({"type": "metadata", "created_at": (t - 60) * 1000},
                                                         {"type": "turn.prompt", "time": t * 1000,
                                                          "input": [{"type": "text", "text": "kimi " + sid}]}), t)
        if sid == "km-a":
            put(home, d + "/state.json", json.dumps({"createdAt": (t - 600) * 1000, "updatedAt": (t - 30) * 1000}), t)
        index.append({"sessionId": sid, "sessionDir": os.path.join(home, d), "workDir": work})
    put(home, ".kimi-code/session_index.jsonl", lines(*index), 1769850600)
    # Pi: "<time>_<id>.jsonl" in the project's folder, the session header first.
    folder = ".pi/agent/sessions/--" + PROJECT.lstrip("/").replace("/", "-") + "--"
    for sid, t in (("pi-a", 1769850300), ("pi-b", 1769850400)):
        put(home, f"{folder}/2026-01-31T09-0{t % 10}-07-000Z_{sid}.jsonl", lines(
            {"type": "session", "id": sid, "cwd": PROJECT, "timestamp": "2026-01-31T09:05:07.000Z"},
            {"type": "message", "timestamp": "2026-01-31T09:05:08Z", "message": {"role": "user", "content": "pi " + sid}}), t)
    # Antigravity: brain/<id>/.system_generated/logs/transcript.jsonl and conversations/<id>.db.
    for cid, uri, t in (("ag-a", "file://" + PROJECT, 1769850300), ("ag-b", "file://" + PROJECT.replace(" ", "%20") + "/", 1769850400),
                        ("ag-c", "file:///elsewhere", 1769850500)):
        root = ".gemini/antigravity-cli"
        put(home, f"{root}/brain/{cid}/.system_generated/logs/transcript.jsonl", lines(
            {"step_index": 1, "type": "USER_INPUT", "content": "<USER_REQUEST>agy " + cid + "</USER_REQUEST>",
             "created_at": "2026-01-31T09:05:07Z"},
            {"step_index": 2, "type": "PLANNER_RESPONSE", "content": "done"},
            {"step_index": 3, "type": "PLANNER_RESPONSE", "content": ""}), t)
        os.utime(os.path.join(home, root, "brain", cid), (t, t))
        db_path = os.path.join(home, root, "conversations", cid + ".db")
        os.makedirs(os.path.dirname(db_path), exist_ok=True)
        db = sqlite3.connect(db_path)
        db.execute("CREATE TABLE trajectory_metadata_blob (data BLOB)")
        db.execute("CREATE TABLE steps (idx INTEGER, step_type INTEGER, step_payload BLOB)")
        db.execute("INSERT INTO trajectory_metadata_blob VALUES (?)", (varint(8) + varint(300) + field(7, uri.encode()),))
        db.commit()
        db.close()

    # Gemini: tmp/<sha-256 of the project>/chats/session-*.json with the session's id inside.
    digest = hashlib.sha256(PROJECT.encode()).hexdigest()
    put(home, f".gemini/tmp/{digest}/chats/session-2026-01-31T09-05-a1.json", json.dumps({
        "sessionId": "gm-a", "projectHash": digest, "startTime": "2026-01-31T09:05:07.000Z",
        "messages": [{"id": "m1", "timestamp": "2026-01-31T09:05:07.000Z", "type": "user", "content": "gemini gm-a"},
                     {"id": "m2", "timestamp": "2026-01-31T09:05:09.000Z", "type": "gemini", "content": "done"}]},
        indent=2), 1769850300)
    # Gemini CLI 0.61's layout, as it wrote it (projects.json maps /work/app to "project").
    shutil.copytree(GEMINI_JSONL, os.path.join(home, ".gemini"), dirs_exist_ok=True)

for home in (LOCAL, REMOTE):
    store(home)

# OpenCode: its program where its installer puts it, answering as it does.
opencode = os.path.join(REMOTE, ".opencode/bin/opencode")
os.makedirs(os.path.dirname(opencode))
with open(opencode, "w") as f:
    f.write("""#!/bin/sh
case "$1" in
  session) printf 'Session ID                      Title                 Updated\\n'
           printf -- '-------------------------------------------------------------\\n'
           printf 'ses_newest    Newest session       2026-01-31\\nses_older     Older session        2026-01-30\\n'
           printf 'ses_third     Third                2026-01-29\\nses_fourth    Fourth               2026-01-28\\n' ;;
  export) printf '{\\n  "info": {\\n    "id": "%s",\\n    "directory": "/srv/oc-project",\\n    "title": "Title of %s",\\n' "$2" "$2"
          printf '    "time": {"created": 1769850307000, "updated": 1769850309000}\\n  },\\n  "messages": [\\n'
          printf '    {"info": {"role": "user", "time": {"created": 1769850307000}}, "parts": [{"type": "text", "text": "prompt of %s"}]},\\n' "$2"
          printf '    {"info": {"role": "assistant"}, "parts": [{"type": "tool", "tool": "bash", "state": "done"}, {"type": "text", "text": "answer"}]}\\n'
          printf '  ]\\n}\\n' ;;
  --version) echo 1.0.0 ;;
esac
""")
os.chmod(opencode, 0o755)
PY

# OpenCode: two sessions imported by the real opencode into a home of its
# own; its database is then the same file on both sides.
mkdir -p "$WORK/project" "$WORK/oc-home"
python3 - "$WORK/oc-home" <<'PY' || fail "the OpenCode sessions to import"
import json, os, sys
OUT = sys.argv[1]
talks = (("ses_kiwi1", "Kiwi talk", 1769850307000, "where is the KIWI \"quoted\"\tnow", "the kiwi is here: 中文"),
         ("ses_kiwi2", "Second talk", 1769850407000, "a second kiwi", "no fruit at all"))
for sid, title, t, question, answer in talks:
    def message(n, role, text, at):
        info = {"id": f"msg_{sid}{n}", "sessionID": sid, "role": role, "time": {"created": at}}
        if role == "user":
            info.update({"agent": "build", "model": {"providerID": "stand-in", "modelID": "m"}})
        else:
            info.update({"parentID": f"msg_{sid}1", "modelID": "m", "providerID": "stand-in", "mode": "build",
                         "agent": "build", "path": {"cwd": "/", "root": "/"}, "cost": 0,
                         "time": {"created": at, "completed": at + 1000},
                         "tokens": {"input": 1, "output": 1, "reasoning": 0, "cache": {"read": 0, "write": 0}}})
        part = {"id": f"prt_{sid}{n}", "sessionID": sid, "messageID": info["id"], "type": "text", "text": text}
        return {"info": info, "parts": [part]}
    with open(os.path.join(OUT, sid + ".json"), "w") as f:
        json.dump({"info": {"id": sid, "slug": sid, "projectID": "global", "directory": "/", "title": title,
                            "version": "1", "time": {"created": t, "updated": t + 2000}},
                   "messages": [message(1, "user", question, t), message(2, "assistant", answer, t + 1000)]}, f)
PY
for f in "$WORK"/oc-home/ses_*.json; do
  (cd "$WORK/project" && HOME="$WORK/oc-home" XDG_DATA_HOME="$WORK/oc-home/data" XDG_CONFIG_HOME="$WORK/oc-home/config" \
    XDG_CACHE_HOME="$WORK/oc-home/cache" XDG_STATE_HOME="$WORK/oc-home/state" OPENCODE_DISABLE_MODELS_FETCH=1 \
    timeout 120 "$OPENCODE" import "$f") >"$WORK/oc-import.log" 2>&1 || { cat "$WORK/oc-import.log"; fail "opencode import $f"; }
done
[ -f "$WORK/oc-home/data/opencode/opencode.db" ] || fail "opencode wrote no database"
for home in "$HOME" "$REMOTE_HOME"; do
  mkdir -p "$home/.local/share/opencode"
  cp "$WORK"/oc-home/data/opencode/opencode.db* "$home/.local/share/opencode/" || fail "copy the OpenCode database"
done

sshd_start "$S/sshd_a.conf"

python3 - "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$REMOTE_HOME" "$HERE/lib" <<'PY' || fail "the conversation"
import json, os, re, sys
INVOKE, WORK, USER, PORT, RHOME, LIB = sys.argv[1:7]
sys.path.insert(0, LIB)
from invoke_script import Script  # noqa: E402
PROJECT = WORK + "/project"

s = Script(INVOKE)
host = s.call("create_remote_host", {"input": {"alias": "loopback", "hostname": "127.0.0.1", "port": int(PORT),
                                               "username": USER, "authMethod": "key",
                                               "privateKeyPath": f"{WORK}/client_key"}})
ws = f"remote:{host}"
s.call("connect_remote_host", {"input": {"hostId": host}}, 150)

for agent in ("grok", "kimi-code", "pi", "antigravity"):
    local = s.call("list_provider_sessions", {"providerId": agent, "projectPath": PROJECT})
    remote = s.call("list_provider_sessions", {"providerId": agent, "projectPath": PROJECT, "workspaceId": ws})
    ids = [x["id"] for x in remote]
    assert len(local) == 2 and ids == [x["id"] for x in local], (agent, local, remote)
    # Counted by the agent's own reader on both sides.
    assert [x["message_count"] for x in remote] == [x["message_count"] for x in local], (agent, local, remote)
    # Titled and dated as here, the times in the listing's local form.
    if agent != "pi":
        assert [{**x, "file_path": ""} for x in remote] == [{**x, "file_path": ""} for x in local], (agent, local, remote)
        assert all(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", x[k]) for x in remote
                   for k in ("created_at", "updated_at")), (agent, remote)
    assert all(x["message_count"] > 0 for x in remote), (agent, remote)
    for x in remote:
        assert x["provider_id"] == agent and x["project_path"] == PROJECT, (agent, x)
        assert s.call("check_provider_session_exists", {"providerId": agent, "sessionRef": x["id"],
                                                        "projectPath": PROJECT, "workspaceId": ws}) is True, (agent, x)
    for bad in ("../" + ids[0], ids[0] + "'", "*"):
        assert s.call("check_provider_session_exists", {"providerId": agent, "sessionRef": bad,
                                                        "projectPath": PROJECT, "workspaceId": ws}) is False, (agent, bad)
    assert s.call("list_provider_sessions", {"providerId": agent, "projectPath": "/elsewhere/not",
                                             "workspaceId": ws}) == [], agent
    print(agent, "ok")

# A host's conversation is read by the agent's own reader, as this machine's is,
# and exported with the same renderer but for the time of the export.
def without_times(path):
    with open(path, encoding="utf-8") as f:
        return re.sub(r"\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}", "<time>", f.read())
# Gemini's chats of both layouts: the host's listing of a project gives the
# local listing's rows (the files named by the host's paths), and each chat
# is found and titled there.
GEMINI_APP, GEMINI_SID = "/work/app", "f9c0b16f-9807-40d1-8140-06f952cce04a"
for project in (PROJECT, GEMINI_APP):
    local = s.call("list_provider_sessions", {"providerId": "gemini", "projectPath": project})
    remote = s.call("list_provider_sessions", {"providerId": "gemini", "projectPath": project, "workspaceId": ws})
    assert len(local) == 1 and local[0]["message_count"] >= 2, (project, local)
    assert [{**x, "file_path": ""} for x in remote] == [{**x, "file_path": ""} for x in local], (project, local, remote)
    assert remote[0]["file_path"].startswith(RHOME + "/.gemini/tmp/"), remote
    assert s.call("check_provider_session_exists", {"providerId": "gemini", "sessionRef": remote[0]["id"],
                                                    "projectPath": project, "workspaceId": ws}) is True, remote
    title = {"providerId": "gemini", "sessionRef": remote[0]["id"], "projectPath": project}
    assert s.call("get_provider_session_title", {**title, "workspaceId": ws}) == s.call("get_provider_session_title", title) \
        == local[0]["title"], (project, local)
assert [x["id"] for x in remote] == [GEMINI_SID] and remote[0]["title"] == "first gemini turn about otter", remote
assert s.call("check_provider_session_exists", {"providerId": "gemini", "sessionRef": "f9c0b16f-none",
                                                "projectPath": GEMINI_APP, "workspaceId": ws}) is False
# Discovery on the host offers what it offers here for the same files.
def offered(args):
    found = s.call("discover_external_sessions", args, 150)
    return sorted((c["cli_session_id"], c["project_path"], c["title"], c["message_count"], c["created_at"],
                   c["updated_at"]) for c in found["candidates"])
local = offered({"providerId": "gemini"})
assert local == offered({"providerId": "gemini", "workspaceId": ws}), local
# The older layout's folder names no project unless a workspace does.
assert sorted(c[:2] for c in local) == [(GEMINI_SID, GEMINI_APP), ("gm-a", "")], local
print("gemini ok")

for agent, ref in (("grok", "gk-a"), ("kimi-code", "km-a"), ("pi", "pi-a"), ("antigravity", "ag-a"), ("gemini", "gm-a"),
                   ("gemini", GEMINI_SID)):
    one = {"providerId": agent, "sessionRef": ref, "projectPath": PROJECT}
    local = s.call("read_provider_messages", one)
    remote = s.call("read_provider_messages", {**one, "workspaceId": ws})
    assert local and remote == local, (agent, local, remote)
    pages = [os.path.join(WORK, f"{agent}-{side}.html") for side in ("local", "host")]
    s.call("export_provider_html", {**one, "sessionTitle": "T", "savePath": pages[0]})
    s.call("export_provider_html", {**one, "sessionTitle": "T", "savePath": pages[1], "workspaceId": ws})
    assert without_times(pages[1]) == without_times(pages[0]), agent
    md = s.call("export_provider_markdown_temp", {**one, "sessionTitle": "From the host", "workspaceId": ws})
    assert remote[0]["content"] in open(md, encoding="utf-8").read(), (agent, md)
e = s.refused("read_provider_messages", {"providerId": "grok", "sessionRef": "../gk-a", "projectPath": PROJECT,
                                         "workspaceId": ws})
assert "../gk-a" in json.dumps(e, ensure_ascii=False), e
e = s.refused("read_provider_messages", {"providerId": "kimi-code", "sessionRef": "km-none", "projectPath": PROJECT,
                                         "workspaceId": ws})
assert "远程会话文件不存在: km-none" in json.dumps(e, ensure_ascii=False), e

# Searching the host's Gemini, Pi, Grok, Antigravity, Kimi Code and OpenCode sessions
# answers what the local search answers on the same files (Kimi's index names the
# host's own folders; OpenCode's database comes over whole).
for agent, query in (("gemini", "GEMINI GM-A"), ("gemini", "done"), ("gemini", "walrus"), ("pi", "pi"), ("pi", "words in no session"),
                     ("grok", "GROK B"), ("grok", "grok"), ("grok", "words in no session"),
                     ("antigravity", "AGY"), ("antigravity", "words in no session"),
                     ("kimi-code", "KIMI KM-B"), ("kimi-code", "kimi"), ("kimi-code", "words in no session"),
                     ("opencode", "KIWI"), ("opencode", "中文"), ("opencode", "words in no session")):
    local = s.call("search_provider_sessions", {"providerId": agent, "query": query})
    remote = s.call("search_provider_sessions", {"providerId": agent, "query": query, "workspaceId": ws})
    assert sorted(map(json.dumps, remote)) == sorted(map(json.dumps, local)), (agent, query, local, remote)
    assert remote or query == "words in no session", (agent, query)
    # Antigravity's project comes from the conversation's database, copied with its transcript.
    assert all(h["project_path"] for h in remote if agent == "antigravity"), remote
kimi = s.call("search_provider_sessions", {"providerId": "kimi-code", "query": "kimi", "workspaceId": ws})
assert sorted(h["session_id"] for h in kimi) == ["km-a", "km-b", "km-c"], kimi
assert {h["session_id"]: h["project_path"] for h in kimi}["km-c"] == "/elsewhere", kimi
oc = s.call("search_provider_sessions", {"providerId": "opencode", "query": "kiwi", "workspaceId": ws})
assert {h["session_id"] for h in oc} == {"ses_kiwi1", "ses_kiwi2"} and oc[0]["project_path"] == PROJECT, oc

# What each agent recorded reaches the host's listing.
grok = s.call("list_provider_sessions", {"providerId": "grok", "projectPath": PROJECT, "workspaceId": ws})
assert grok[-1]["title"] == "Grok on the host", grok
agy = s.call("list_provider_sessions", {"providerId": "antigravity", "projectPath": PROJECT, "workspaceId": ws})
assert [x["title"] for x in agy] == ["agy ag-b", "agy ag-a"] and agy[0]["message_count"] == 2, agy
assert s.call("get_provider_session_title", {"providerId": "grok", "sessionRef": "gk-a", "projectPath": PROJECT,
                                             "workspaceId": ws}) == "Grok on the host"

# OpenCode through its program on the host: the first three of its list.
oc = s.call("list_provider_sessions", {"providerId": "opencode", "projectPath": PROJECT, "workspaceId": ws})
assert [x["id"] for x in oc] == ["ses_newest", "ses_older", "ses_third"], oc
assert oc[0]["title"] == "Title of ses_newest" and oc[0]["project_path"] == "/srv/oc-project", oc
assert oc[0]["created_at"] != oc[0]["updated_at"], oc
# Counted by the reader of its export: the prompt and the answer.
assert [x["message_count"] for x in oc] == [2, 2, 2], oc
for ref, found in (("ses_older", True), ("ses_olde", False), ("ses_older; rm -rf ~", False)):
    assert s.call("check_provider_session_exists", {"providerId": "opencode", "sessionRef": ref, "projectPath": PROJECT,
                                                    "workspaceId": ws}) is found, ref
# Its conversation comes from its own export, read as the local reader reads its database.
msgs = s.call("read_provider_messages", {"providerId": "opencode", "sessionRef": "ses_older", "projectPath": PROJECT,
                                         "workspaceId": ws})
assert [(m["role"], m["content"]) for m in msgs] == [("human", "prompt of ses_older"),
                                                      ("assistant", "[Tool: bash (done)]\nanswer")], msgs
# Past one transfer, and names a line splits: words a JSON writer may all
# escape pick every file, so hundreds of sessions come over while a few
# hold the words, one last in the store's order; on both sides alike.
import hashlib  # noqa: E402
NEEDLE = "<&>"
ODD = ["-dash", "with space", "it's \"q\"", "new\nline", "zz-last"]
names = ODD + ["f%d" % (1000 + i) for i in range(230)]
many_hash = hashlib.sha256(b"/srv/many").hexdigest()
def write(path, body):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(body)
    os.utime(path, (1769000000, 1769000000))
for base in (os.environ["HOME"], RHOME):
    for name in names:
        said = ("the words " + NEEDLE + " of " if name in ODD else "nothing of note ") + name
        write(f"{base}/.gemini/tmp/{many_hash}/chats/session-{name}.json", json.dumps({
            "sessionId": "gm " + name, "startTime": "2026-01-31T09:05:07.000Z",
            "messages": [{"type": "user", "content": said, "timestamp": "2026-01-31T09:05:07.000Z"}]}))
        write(f"{base}/.grok/sessions/many/{name}/summary.json",
              json.dumps({"info": {"id": "gk " + name, "cwd": "/srv/many"}, "updated_at": 1769000000}))
        write(f"{base}/.grok/sessions/many/{name}/updates.jsonl", json.dumps({"params": {"update": {
            "sessionUpdate": "user_message_chunk", "content": {"text": said}}}}) + "\n")
        write(f"{base}/.gemini/antigravity-cli/brain/{name}/.system_generated/logs/transcript.jsonl", json.dumps(
            {"step_index": 1, "type": "USER_INPUT", "content": said, "created_at": "2026-01-31T09:05:07Z"}) + "\n")
        os.utime(f"{base}/.gemini/antigravity-cli/brain/{name}", (1769000000, 1769000000))
        write(f"{base}/.kimi-code/sessions/many/{name}/agents/main/wire.jsonl",
              json.dumps({"type": "turn.prompt", "time": 1, "input": [{"type": "text", "text": said}]}) + "\n")
# Antigravity takes a conversation's id for a plain name only.
for agent, at_least in (("gemini", 5), ("grok", 5), ("antigravity", 2), ("kimi-code", 5)):
    local = s.call("search_provider_sessions", {"providerId": agent, "query": NEEDLE, "maxResults": 50})
    remote = s.call("search_provider_sessions", {"providerId": agent, "query": NEEDLE, "maxResults": 50,
                                                 "workspaceId": ws}, 300)
    assert sorted(map(json.dumps, remote)) == sorted(map(json.dumps, local)), (agent, local, remote)
    assert len(local) >= at_least and any("zz-last" in h["session_id"] for h in remote), (agent, remote)
    print(agent, "past one transfer ok")
s.call("disconnect_remote_host", {"hostId": host})
# A host that is not connected is refused with a text naming it.
e = s.refused("list_provider_sessions", {"providerId": "grok", "projectPath": PROJECT, "workspaceId": ws})
assert host in json.dumps(e, ensure_ascii=False), e
e = s.refused("search_provider_sessions", {"providerId": "pi", "query": "pi", "workspaceId": ws})
assert host in json.dumps(e, ensure_ascii=False), e
s.close()
print("ok")
PY
echo "the agents' session stores of an SSH host: ok"
