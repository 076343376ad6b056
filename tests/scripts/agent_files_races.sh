#!/usr/bin/env bash
# Two workbench processes writing the same agent file at the same moment, as
# with two windows or the window beside brinvel-invoke. Each round starts two
# brinvel-invoke at once, one switching a profile and the other changing the
# file the switch also rewrites:
#  - Claude Code: an MCP server added to .claude.json, a project trusted in
#    .claude.json, each against a switch of Claude Code's profile;
#  - Codex: an MCP server added to config.toml against a switch of Codex's profile.
# Every process must succeed and every add of every round must be in the file
# afterwards, with the user's own entries kept. AGENT_RACE_ROUNDS sets the
# rounds per pair (100 by default).
set -euo pipefail
BIN=${BRINVEL_BIN_DIR:?}
rounds=${AGENT_RACE_ROUNDS:-100}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "agent_files_races.sh: FAIL: $*" >&2; exit 1; }

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/agent_home.bash" || exit 1
agent_home
printf '{"numStartups": 7, "projects": {"/home/me/kept": {"allowedTools": []}}}\n' > "$HOME/.claude.json"
printf 'approval_policy = "never"\n[mcp_servers.kept]\ncommand = "/bin/true"\n' > "$CODEX_HOME/config.toml"


A=$(invoke create_api_profile '{"name":"A","provider":"custom","apiKey":"sk-race-key-of-profile-A-000000","baseUrl":"https://a.example.test"}' | id_of)
B=$(invoke create_api_profile '{"name":"B","provider":"custom","apiKey":"sk-race-key-of-profile-B-000000","baseUrl":"https://b.example.test"}' | id_of)
CA=$(invoke create_codex_api_profile '{"name":"CA","provider":"openai","apiKey":"sk-codex-a","baseUrl":"https://a.example.test/v1","model":"m-a"}' | id_of)
CB=$(invoke create_codex_api_profile '{"name":"CB","provider":"openai","apiKey":"sk-codex-b","baseUrl":"https://b.example.test/v1","model":"m-b"}' | id_of)

for i in $(seq "$rounds"); do
  if (( i % 2 )); then p=$A; c=$CA; else p=$B; c=$CB; fi
  run sw switch_api_profile "{\"id\":\"$p\"}"
  run mcp add_mcp_server "{\"name\":\"srv-$i\",\"command\":\"/bin/true\",\"args\":[],\"env\":{},\"scope\":\"user\"}"
  wait; check sw; check mcp
  run sw switch_api_profile "{\"id\":\"$p\"}"
  run trust ensure_claude_project_trusted "{\"projectPath\":\"/work/trusted/$i\"}"
  wait; check sw; check trust
  run csw switch_codex_api_profile "{\"id\":\"$c\"}"
  run cmcp add_codex_mcp_server "{\"name\":\"codex-$i\",\"command\":\"/bin/true\",\"args\":[],\"env\":{}}"
  wait; check csw; check cmcp
done

python3 - "$HOME/.claude.json" "$CODEX_HOME/config.toml" "$rounds" <<'PY' || fail "an update was lost"
import json, sys, tomllib
claude = json.load(open(sys.argv[1]))
codex = tomllib.load(open(sys.argv[2], "rb"))
rounds = int(sys.argv[3])
lost = []
servers = claude.get("mcpServers", {})
lost += [f"mcp srv-{i}" for i in range(1, rounds + 1) if f"srv-{i}" not in servers]
projects = claude.get("projects", {})
lost += [f"trust /work/trusted/{i}" for i in range(1, rounds + 1)
         if projects.get(f"/work/trusted/{i}", {}).get("hasTrustDialogAccepted") is not True]
if claude.get("numStartups") != 7 or "/home/me/kept" not in projects:
    lost.append("the user's own .claude.json entries")
approved = claude.get("customApiKeyResponses", {}).get("approved", [])
if len(approved) != 2:
    lost.append(f"key approvals: {approved}")
cservers = codex.get("mcp_servers", {})
lost += [f"codex codex-{i}" for i in range(1, rounds + 1) if f"codex-{i}" not in cservers]
if "kept" not in cservers or codex.get("approval_policy") != "never":
    lost.append("the user's own config.toml entries")
if lost:
    print(f"{len(lost)} lost, e.g. {lost[:8]}", file=sys.stderr)
    sys.exit(1)
PY
# The switches wrote the keys: the files that hold them are the user's alone.
for f in "$HOME/.claude/settings.json" "$HOME/.claude/settings.json.bak" "$CODEX_HOME/auth.json"; do
  [ "$(stat -c %a "$f")" = 600 ] || fail "$f is $(stat -c %a "$f")"
done
leftovers=$(find "$HOME" -name '*.brinvel-tmp' -o -name '*.switching.*' | wc -l)
[ "$leftovers" = 0 ] || fail "$leftovers temporaries or snapshots left: $(find "$HOME" -name '*.brinvel-tmp' -o -name '*.switching.*')"
echo "agent_files_races.sh: $rounds rounds per pair (MCP add, project trust, Codex MCP add against a switch): nothing lost in ${SECONDS}s"
