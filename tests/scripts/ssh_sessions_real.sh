#!/bin/bash
# The session library of an SSH host against the real peers: Claude Code and
# Codex from the npm registry each run one turn offline against a stand-in
# model API on loopback, their transcripts are copied (times kept) into the
# home of a host served by Debian's sshd on loopback, and every row of the
# remote workspace then answers through brinvel-invoke --script exactly as the
# local reader answers on the same files: the Claude Code listing, titles,
# messages and chat history, the content search, the Markdown and HTML
# exports, the Codex listing, existence, titles and messages, the
# external-session scan, the sync into the session list, the deletion of
# a host's transcript with its row, and a conversation across /clear read,
# listed, searched, discovered and imported once.
set -u
BIN=${BRINVEL_BIN_DIR:?}
INVOKE="$BIN/brinvel-invoke"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
WORK=$(mktemp -d)
PORT=
claude_standin=""
codex_standin=""
source "$HERE/lib/sshd.bash" || exit 1
cleanup() {
  for p in "$claude_standin" "$codex_standin"; do
    if [ -n "$p" ]; then kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; fi
  done
  sshd_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/sshd.log" ] && tail -20 "$WORK/sshd.log"; exit 1; }
source "$HERE/lib/peers.bash" || exit 1
source "$HERE/lib/npm_agents.bash" || exit 1
source "$HERE/lib/agent_turns.bash" || exit 1

if [ ! -x "$SSHD" ]; then
  skip_requested ssh && skip_peer ssh "OpenSSH's server is not installed"
  fail "OpenSSH's server is not installed (scripts/install-deps; BRINVEL_SKIP_PEERS=ssh skips)"
fi

start_agents_against_standins
sshd_prepare host_a
sshd_write_config "$S/sshd_a.conf" "$S/host_a"
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
run_agent_turns "list the remote sessions" "say hello from the host"
ls "$CLAUDE_CONFIG_DIR"/projects/*/*.jsonl >/dev/null 2>&1 || fail "Claude Code wrote no transcript"
ls "$CODEX_HOME"/sessions/*/*/*/rollout-*.jsonl >/dev/null 2>&1 || fail "Codex wrote no rollout"

# The host gets the same files, with their times.
mkdir -p "$REMOTE_HOME/.claude" "$REMOTE_HOME/.codex"
cp -a "$CLAUDE_CONFIG_DIR/projects" "$REMOTE_HOME/.claude/projects"
cp -a "$CODEX_HOME/sessions" "$REMOTE_HOME/.codex/sessions"
sshd_start "$S/sshd_a.conf"

python3 - "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$REMOTE_HOME" "$HERE/lib" <<'PY' || fail "the conversation"
import glob, json, os, re, sys
INVOKE, WORK, USER, PORT, RHOME, LIB = sys.argv[1:7]
sys.path.insert(0, LIB)
from invoke_script import Script  # noqa: E402
PROJECT = os.path.join(WORK, "project")

s = Script(INVOKE)
s.ok = lambda cmd, args=None, timeout=60: s.call(cmd, args, timeout)
s.error = lambda cmd, args=None, timeout=60: s.refused(cmd, args, timeout)
s.finish = s.close
host = s.ok("create_remote_host", {"input": {"alias": "loopback", "hostname": "127.0.0.1", "port": int(PORT),
                                             "username": USER, "authMethod": "key",
                                             "privateKeyPath": f"{WORK}/client_key"}})
ws = f"remote:{host}"
# Not connected: the host lists nothing and its questions say why.
assert s.ok("list_claude_sessions", {"workspaceId": ws}) == []
assert s.ok("sync_remote_sessions", {"hostId": host}) == 0
e = s.error("search_provider_sessions", {"providerId": "codex", "query": "hello", "workspaceId": ws})
assert host in json.dumps(e, ensure_ascii=False), e
s.ok("connect_remote_host", {"input": {"hostId": host}}, timeout=150)

# Claude Code: the host's listing is the local one on the same files, in the
# row every listing gives (the conversation's own folder, its times as text);
# only the file is named by the host's path.
local = s.ok("list_claude_sessions", {})
remote = s.ok("list_claude_sessions", {"workspaceId": ws})
drop_file = lambda rows: [{k: v for k, v in r.items() if k != "file_path"} for r in rows]
assert local and drop_file(remote) == drop_file(local), (local, remote)
assert local == s.ok("list_provider_sessions", {"providerId": "claude-code", "projectPath": PROJECT}), local
assert all(r["project_path"] == PROJECT and r["provider_id"] == "claude-code" for r in local), local
sid = local[0]["id"]
one = {"projectPath": PROJECT, "claudeSessionId": sid}
for cmd in ("get_claude_session_title", "read_session_messages", "read_chat_history_blocks"):
    l = s.ok(cmd, one)
    r = s.ok(cmd, {**one, "workspaceId": ws})
    assert l == r, (cmd, l, r)
    assert l, cmd
assert "list the remote sessions" in json.dumps(s.ok("read_session_messages", {**one, "workspaceId": ws}))
assert s.ok("check_claude_session_exists", {**one, "workspaceId": ws}) is True
assert s.ok("check_claude_session_exists", {**one, "claudeSessionId": "0000-none", "workspaceId": ws}) is False
# An id that is no plain name never becomes a path on the host.
e = s.error("read_session_messages", {**one, "claudeSessionId": "../../etc/passwd", "workspaceId": ws})
assert "../../etc/passwd" in json.dumps(e, ensure_ascii=False), e
assert s.ok("check_provider_session_exists", {"providerId": "claude-code", "sessionRef": sid,
                                               "projectPath": PROJECT, "workspaceId": ws}) is True
assert s.ok("get_provider_session_title", {"providerId": "claude-code", "sessionRef": sid, "projectPath": PROJECT,
                                           "workspaceId": ws}) == s.ok("get_claude_session_title", one)

# Searching the host answers what the local search answers on the same files.
for query in ("REMOTE sessions", "List The"):
    l = s.ok("search_sessions_content", {"query": query})
    r = s.ok("search_sessions_content", {"query": query, "workspaceId": ws})
    assert l and sorted(map(json.dumps, r)) == sorted(map(json.dumps, l)), (query, l, r)
assert s.ok("search_sessions_content", {"query": "words in no transcript", "workspaceId": ws}) == []

# The host's conversation is exported as the local one is, but for the time of the export.
def without_times(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return re.sub(r"\d{4}(-|年)\d{2}(-|月)\d{2}日? \d{2}:\d{2}:\d{2}", "<time>", text)
for cmd, ext in (("export_session_markdown", "md"), ("export_session_markdown_full", "md"), ("export_session_html", "html")):
    paths = [os.path.join(WORK, f"{cmd}-{side}.{ext}") for side in ("local", "host")]
    l = s.ok(cmd, {**one, "sessionTitle": "On the host", "savePath": paths[0]})
    r = s.ok(cmd, {**one, "sessionTitle": "On the host", "savePath": paths[1], "workspaceId": ws})
    assert l == r, (cmd, l, r)
    assert without_times(paths[1]) == without_times(paths[0]), cmd
    assert "list the remote sessions" in without_times(paths[1]), cmd

# Codex: the host's rollout is listed for its project, found and titled.
local_codex = s.ok("list_provider_sessions", {"providerId": "codex", "projectPath": PROJECT})
remote_codex = s.ok("list_provider_sessions", {"providerId": "codex", "projectPath": PROJECT, "workspaceId": ws})
assert [x["id"] for x in remote_codex] == [x["id"] for x in local_codex] and remote_codex, (local_codex, remote_codex)
assert remote_codex[0]["project_path"] == PROJECT and remote_codex[0]["file_path"].startswith(RHOME), remote_codex
# Its title and message count are the local listing's.
facts = lambda rows: [(x["id"], x["title"], x["message_count"]) for x in rows]
assert facts(remote_codex) == facts(local_codex) and remote_codex[0]["message_count"] > 0, (local_codex, remote_codex)
assert "say hello from the host" in remote_codex[0]["title"], remote_codex
assert s.ok("list_provider_sessions", {"providerId": "codex", "projectPath": "/elsewhere", "workspaceId": ws}) == []
cid = remote_codex[0]["id"]
assert s.ok("check_provider_session_exists", {"providerId": "codex", "sessionRef": cid, "projectPath": PROJECT,
                                               "workspaceId": ws}) is True
for bad in ("a'b", "x y", "*"):
    assert s.ok("check_provider_session_exists", {"providerId": "codex", "sessionRef": bad, "projectPath": PROJECT,
                                                   "workspaceId": ws}) is False, bad
title = s.ok("get_provider_session_title", {"providerId": "codex", "sessionRef": cid, "projectPath": PROJECT,
                                            "workspaceId": ws})
assert title and "say hello from the host" in title, title
codex_one = {"providerId": "codex", "sessionRef": cid, "projectPath": PROJECT}
l = s.ok("read_provider_messages", codex_one)
r = s.ok("read_provider_messages", {**codex_one, "workspaceId": ws})
assert l and r == l and "say hello from the host" in json.dumps(r), (l, r)

# Searching the host's Codex and Claude Code sessions answers what the local
# search answers on the transcripts the agents wrote.
for agent, query in (("codex", "SAY HELLO"), ("codex", "from the host"), ("claude-code", "REMOTE sessions"),
                     ("codex", "words in no session")):
    l = s.ok("search_provider_sessions", {"providerId": agent, "query": query})
    r = s.ok("search_provider_sessions", {"providerId": agent, "query": query, "workspaceId": ws})
    assert sorted(map(json.dumps, r)) == sorted(map(json.dumps, l)), (agent, query, l, r)
    assert r or query == "words in no session", (agent, query)
hits = s.ok("search_provider_sessions", {"providerId": "codex", "query": "say hello", "workspaceId": ws})
assert any(h["session_id"] == cid for h in hits), hits

# The external-session scan of the host finds both agents' sessions.
found = s.ok("discover_external_sessions", {"workspaceId": ws}, timeout=150)
ids = {(c["provider_id"], c["cli_session_id"]) for c in found["candidates"]}
assert ("claude-code", sid) in ids and ("codex", cid) in ids, found

# The sync adds the host's Claude Code session to the session list once.
assert s.ok("sync_remote_sessions", {"hostId": host}, timeout=150) == 1
assert s.ok("sync_remote_sessions", {"hostId": host}, timeout=150) == 0
rows = [r for r in s.ok("list_sessions") if r["workspace_id"] == ws]
assert len(rows) == 1 and rows[0]["claude_session_id"] == sid and rows[0]["project_path"] == PROJECT, rows
assert "list the remote sessions" in rows[0]["title"], rows

# Deleting the row for good removes the host's transcript too; the local one stays.
s.ok("delete_session", {"id": rows[0]["id"]})
assert s.ok("permanently_delete_session", {"id": rows[0]["id"]}, timeout=150) is True
assert not glob.glob(os.path.join(RHOME, ".claude/projects/*", sid + ".jsonl"))
assert glob.glob(os.path.join(WORK, "claude/projects/*", sid + ".jsonl"))
assert s.ok("list_claude_sessions", {"workspaceId": ws}) == []

# A conversation Claude Code went on with after /clear (the transcripts it
# wrote around one) reads on the host as here: both transcripts, one
# separator; both listings count the same messages.
import shutil  # noqa: E402
FIX = os.path.join(LIB, "..", "..", "fixtures", "claude_code", "clear", "projects", "-work-app")
for base in (os.path.join(WORK, "claude", "projects"), os.path.join(RHOME, ".claude", "projects")):
    shutil.copytree(FIX, os.path.join(base, "-work-app"), copy_function=shutil.copy2)
ROOT, LEAF = "07227214-b700-4479-9537-194f9e16158b", "3e0dde22-6932-40e4-864d-c67758895280"
app = {"providerId": "claude-code", "projectPath": "/work/app"}
# Each row asked here and of the host, over the same files: the answers agree
# but for what names the machine (a file's path, and the local Codex
# listing's start, which is the file's birth on this machine).
def same_but(rows, machine_keys):
    if isinstance(rows, dict) and "candidates" in rows:
        # The agent's own Claude Code transcript was deleted on the host above.
        rows = [c for c in rows["candidates"] if c["project_path"] == "/work/app" or c["provider_id"] == "codex"]
    if isinstance(rows, list):
        return sorted((json.dumps({k: v for k, v in x.items() if k not in machine_keys}, sort_keys=True)
                       if isinstance(x, dict) else json.dumps(x)) for x in rows)
    return rows
rows = [
    ("read_session_messages", {"projectPath": "/work/app", "claudeSessionId": ROOT}, ()),
    ("read_session_messages", {"projectPath": "/work/app", "claudeSessionId": LEAF}, ()),
    ("read_chat_history_blocks", {"projectPath": "/work/app", "claudeSessionId": ROOT}, ()),
    ("read_chat_history_blocks", {"projectPath": "/work/app", "claudeSessionId": LEAF}, ()),
    ("list_provider_sessions", app, ("file_path",)),
    ("list_provider_sessions", {"providerId": "codex", "projectPath": PROJECT}, ("file_path", "created_at")),
    ("discover_external_sessions", {"providerId": "claude-code"}, ("file_path",)),
    ("discover_external_sessions", {"providerId": "codex"}, ("file_path",)),
    ("search_provider_sessions", {"providerId": "claude-code", "query": "first words alpha"}, ()),
    ("search_provider_sessions", {"providerId": "claude-code", "query": "after the clear zebra"}, ()),
]
answers = {}
for cmd, args, machine_keys in rows:
    l = same_but(s.ok(cmd, args, timeout=150), machine_keys)
    r = same_but(s.ok(cmd, {**args, "workspaceId": ws}, timeout=150), machine_keys)
    assert l and r == l, (cmd, args, l, r)
    answers[(cmd, json.dumps(args, sort_keys=True))] = s.ok(cmd, {**args, "workspaceId": ws}, timeout=150)
for cmd in ("read_session_messages", "read_chat_history_blocks"):
    text = json.dumps(answers[(cmd, json.dumps({"projectPath": "/work/app", "claudeSessionId": ROOT}, sort_keys=True))])
    assert "first words alpha" in text and "after the clear zebra" in text, (cmd, text)
# Both listings show the conversation once, as its newest transcript with
# its first one's title and every message, and a search hit in either
# transcript names that row.
counted = lambda rows: sorted((x["id"], x["title"], x["message_count"]) for x in rows)
assert counted(answers[("list_provider_sessions", json.dumps(app, sort_keys=True))]) == [(LEAF, "first words alpha", 4)]
for query in ("first words alpha", "after the clear zebra"):
    hits = answers[("search_provider_sessions",
                    json.dumps({"providerId": "claude-code", "query": query}, sort_keys=True))]
    assert hits and all((h["session_id"], h["title"]) == (LEAF, "first words alpha") for h in hits), (query, hits)
# The provider's rows read, title and export the conversation from either
# transcript on the host as here: both transcripts, one separator, the first
# one's title.
for ref in (ROOT, LEAF):
    one_ref = {"providerId": "claude-code", "sessionRef": ref, "projectPath": "/work/app"}
    l = s.ok("read_provider_messages", one_ref, timeout=150)
    r = s.ok("read_provider_messages", {**one_ref, "workspaceId": ws}, timeout=150)
    assert l and r == l, (ref, l, r)
    text = json.dumps(r, ensure_ascii=False)
    assert "first words alpha" in text and "after the clear zebra" in text, (ref, text)
    assert [m["role"] for m in r].count("system") == 1, (ref, r)
    titles = [s.ok("get_provider_session_title", a, timeout=150) for a in (one_ref, {**one_ref, "workspaceId": ws})]
    assert titles == ["first words alpha"] * 2, (ref, titles)
    paths = [os.path.join(WORK, f"chain-{ref}-{side}.html") for side in ("local", "host")]
    s.ok("export_provider_html", {**one_ref, "sessionTitle": "chain", "savePath": paths[0]}, timeout=150)
    s.ok("export_provider_html", {**one_ref, "sessionTitle": "chain", "savePath": paths[1], "workspaceId": ws},
         timeout=150)
    assert without_times(paths[1]) == without_times(paths[0]), ref
    assert "after the clear zebra" in without_times(paths[1]), ref
# Discovery offers the conversation across the /clear once, and importing
# all the host offers makes one row for it.
found = s.ok("discover_external_sessions", {"providerId": "claude-code", "workspaceId": ws}, timeout=150)
chain = [c for c in found["candidates"] if c["project_path"] == "/work/app"]
assert [(c["cli_session_id"], c["title"], c["message_count"]) for c in chain] == [(LEAF, "first words alpha", 4)], chain
assert chain[0]["file_path"].startswith(RHOME), chain
items = [{k: c[k] for k in ("provider_id", "cli_session_id", "project_path", "title", "created_at", "updated_at")}
         for c in found["candidates"] if c["status"]["kind"] == "importable"]
assert s.ok("import_external_sessions", {"items": items, "workspaceId": ws})["added"] == len(items)
# The sync adds no second row for the transcript before the /clear.
assert s.ok("sync_remote_sessions", {"hostId": host}, timeout=150) == 0
assert len([r for r in s.ok("list_sessions") if r["workspace_id"] == ws and r["project_path"] == "/work/app"]) == 1
again = s.ok("discover_external_sessions", {"providerId": "claude-code", "workspaceId": ws}, timeout=150)
assert all(c["status"]["kind"] == "exists" for c in again["candidates"]), again
s.ok("disconnect_remote_host", {"hostId": host})
s.finish()
print("ok")
PY
echo "the session library of an SSH host: ok"
