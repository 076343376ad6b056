#!/bin/bash
# The session library of an SSH host against the real peers: Claude Code and
# Codex from the npm registry each run one turn offline against a stand-in
# model API on loopback, their transcripts are copied (times kept) into the
# home of a host served by Debian's sshd on loopback, and every row of the
# remote workspace then answers through brinvel-invoke --script exactly as the
# local reader answers on the same files: the Claude Code listing, titles,
# messages and chat history, the content search, the Markdown and HTML
# exports, the Codex listing, existence, titles and messages, the
# external-session scan, the sync into the session list, and the deletion of
# a host's transcript with its row.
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

# Claude Code: the host's listing is the local one on the same files.
local = s.ok("list_claude_sessions", {})
remote = s.ok("list_claude_sessions", {"workspaceId": ws})
assert local and remote == local, (local, remote)
sid = local[0]["session_id"]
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
s.ok("disconnect_remote_host", {"hostId": host})
s.finish()
print("ok")
PY
echo "the session library of an SSH host: ok"
