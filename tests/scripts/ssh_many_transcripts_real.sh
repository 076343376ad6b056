#!/bin/bash
# A host's project of 213 Claude Code transcripts (a /clear pair Claude Code
# wrote and 211 one-turn sessions made from its lines) against Debian's sshd
# on loopback, with a ~/.bashrc that prints: the same files here and on the
# host read, list, are searched and are offered alike through
# brinvel-invoke --script (the conversation across the /clear whole, every
# conversation once, every transcript searched), and what was brought over is
# kept: a second read, search and discovery bring nothing, a transcript that grew on the host comes over again alone (seen
# in the copies the program keeps in its cache folder).
set -u
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$HERE/lib/sshd.bash" || exit 1
sshd_test_begin
BIN=${BRINVEL_BIN_DIR:?}
sshd_prepare host_a
sshd_write_config "$S/sshd_a.conf" "$S/host_a"
sshd_client_env
unset XDG_CACHE_HOME
export CLAUDE_CONFIG_DIR="$WORK/claude"
python3 -c "import sys; sys.path.insert(0, '$HERE/lib'); import many_transcripts as m; m.write_project('$CLAUDE_CONFIG_DIR/projects/-work-app', 213)" ||
  fail "the project's transcripts"
mkdir -p "$REMOTE_HOME/.claude"
cp -a "$CLAUDE_CONFIG_DIR/projects" "$REMOTE_HOME/.claude/projects"
sshd_start "$S/sshd_a.conf"
sshd_chatty_shell

python3 - "$BIN/brinvel-invoke" "$WORK" "$USER_NAME" "$PORT" "$REMOTE_HOME" "$HERE/lib" <<'PY' || fail "the project of 213 transcripts"
import json, os, sys
INVOKE, WORK, USER, PORT, RHOME, LIB = sys.argv[1:7]
sys.path.insert(0, LIB)
from invoke_script import Script  # noqa: E402
import many_transcripts  # noqa: E402

s = Script(INVOKE)
host = s.call("create_remote_host", {"input": {"alias": "many", "hostname": "127.0.0.1", "port": int(PORT),
                                               "username": USER, "authMethod": "key",
                                               "privateKeyPath": f"{WORK}/client_key"}})
ws = f"remote:{host}"
s.call("connect_remote_host", {"input": {"hostId": host}}, 150)
ROOT, LEAF = many_transcripts.PAIR
CACHE = os.path.join(WORK, "home", ".cache", "com.quendal.tauri", "host-transcripts")


def copies():
    """Each kept copy by its path with its inode: a copy brought again is a new file."""
    out = {}
    for d, _, files in os.walk(CACHE):
        for f in files:
            if f != ".lock" and "/views/" not in d + "/":
                out[os.path.relpath(os.path.join(d, f), CACHE)] = os.stat(os.path.join(d, f)).st_ino
    return out


def without(rows, keys):
    if isinstance(rows, dict) and "candidates" in rows:
        rows = rows["candidates"]
    return sorted(json.dumps({k: v for k, v in x.items() if k not in keys}, sort_keys=True) for x in rows)


# The conversation across the /clear reads on the host as here, from either transcript.
for sid in (ROOT, LEAF):
    for cmd in ("read_session_messages", "read_chat_history_blocks"):
        args = {"projectPath": "/work/app", "claudeSessionId": sid}
        here, there = s.call(cmd, args, 150), s.call(cmd, {**args, "workspaceId": ws}, 150)
        assert there == here, (cmd, sid, here, there)
    text = json.dumps(there, ensure_ascii=False)
    assert "segment one about alpaca" in text and "segment two about bison" in text and "/clear 分界线" in text, text
# A read brings the chain and the heads of the folder, not the folder's newest files.
kept = copies()
assert any(ROOT in p for p in kept) and any(LEAF in p for p in kept), kept
again = s.call("read_session_messages", {"projectPath": "/work/app", "claudeSessionId": ROOT, "workspaceId": ws}, 150)
assert copies() == kept, "a second read brought transcripts again"

# A search on the host reads every transcript, brought up to date in the kept
# copies, with this machine's search: the host's hits are the local ones,
# also when the cap cuts them, in both searches of Claude Code's transcripts.
searches = (("search_sessions_content", {}),
            ("search_provider_sessions", {"providerId": "claude-code"}))
one_turns = {many_transcripts.one_turn(n)[0] for n in range(211)}
for cmd, base in searches:
    for query, cap in (("words alpha", 1000), ("words alpha", 5), ("segment one about alpaca", 50)):
        args = {**base, "query": query, "maxResults": cap}
        here, there = s.call(cmd, args, 150), s.call(cmd, {**args, "workspaceId": ws}, 150)
        assert there == here, (cmd, query, cap, len(here), len(there))
        found = {h["session_id"] for h in there}
        if cap == 5:
            assert len(there) == 5, (cmd, len(there))
        elif query == "words alpha":
            # The oldest one-turn sessions lie beyond the newest 200 files.
            assert found == one_turns, (cmd, len(found), sorted(one_turns - found)[:5])
        else:
            # A hit in the transcript before the /clear names the conversation's
            # row, in both searches.
            assert found == {LEAF}, (cmd, found)
    if cmd == searches[0][0]:
        searched = copies()
        assert sum("/files/" in "/" + p for p in searched) == 213, len(searched)
# A second search brings nothing over.
assert copies() == searched, "a second search brought transcripts again"

# The listings and discovery are this machine's for the same files.
app = {"providerId": "claude-code", "projectPath": "/work/app"}
# Every conversation once: the pair as its second transcript.
for cmd, args in (("list_provider_sessions", app), ("list_claude_sessions", {})):
    here, there = s.call(cmd, args, 150), s.call(cmd, {**args, "workspaceId": ws}, 150)
    assert len(here) == 212 and without(there, ("file_path",)) == without(here, ("file_path",)), (len(here), len(there))
    pair = [r for r in there if r["id"] in (ROOT, LEAF)]
    assert [(r["id"], r["title"]) for r in pair] == [(LEAF, "segment one about alpaca")], pair
claude = {"providerId": "claude-code"}
here = s.call("discover_external_sessions", claude, 150)
there = s.call("discover_external_sessions", {**claude, "workspaceId": ws}, 150)
# Every conversation, the pair once (as its second transcript).
assert len(here["candidates"]) == 212, len(here["candidates"])
assert without(there, ("file_path",)) == without(here, ("file_path",)), (here, there)
pair = [c for c in there["candidates"] if c["cli_session_id"] in (ROOT, LEAF)]
assert [c["cli_session_id"] for c in pair] == [LEAF] and pair[0]["title"] == "segment one about alpaca", pair
kept = copies()
assert sum("/files/" in "/" + p for p in kept) == 213, len(kept)
s.call("discover_external_sessions", {**claude, "workspaceId": ws}, 150)
assert copies() == kept, "a second discovery brought transcripts again"

# A transcript that grew on the host comes over again, alone.
grown = os.path.join(RHOME, ".claude", "projects", "-work-app", many_transcripts.one_turn(7)[0] + ".jsonl")
with open(grown, "a", encoding="utf-8") as f:
    f.write('{"type":"last-prompt","lastPrompt":"first words alpha 7"}\n')
s.call("list_provider_sessions", {**app, "workspaceId": ws}, 150)
after = copies()
changed = [p for p, ino in after.items() if kept.get(p) != ino]
assert len(changed) == 1 and os.path.basename(grown) in changed[0], changed
s.call("disconnect_remote_host", {"hostId": host})
s.close()
print("ok")
PY
echo "a host's project of 213 transcripts: ok"
