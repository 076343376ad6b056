#!/usr/bin/env bash
# Two workbench processes at the same moment, as with two instances or the
# window beside brinvel-invoke. Each round starts two brinvel-invoke at once:
#  - both mark a project of their own as trusted in the shared .claude.json:
#    afterwards every project of every round must be there (no lost update);
#  - on a fresh data directory both open the database for the first time and
#    ask for the settings: neither may fail with "database is locked".
# Every process must succeed. RACE_ROUNDS sets the rounds of the first part
# (the second runs half as many).
set -euo pipefail
BIN=${BRINVEL_BIN_DIR:?}
rounds=${RACE_ROUNDS:-100}
fresh_rounds=$(( rounds / 2 ))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "races.sh: FAIL: $*" >&2; exit 1; }

export HOME="$work/home" BRINVEL_LOG_DIR="$work/logs" XDG_RUNTIME_DIR="$work/run"
unset XDG_DATA_HOME CLAUDE_CONFIG_DIR BRINVEL_PTY_HOST_AUTO BRINVEL_PTY_HOST_ENDPOINT_ID
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
# Claude Code's file already holds the user's own entries, which must stay too.
printf '{"numStartups": 7, "projects": {"/home/me/kept": {"allowedTools": []}}}\n' > "$HOME/.claude.json"

# run NAME COMMAND ARGS (one process in the background) and check NAME.
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/agent_home.bash" || exit 1

"$BIN/brinvel-invoke" get_all_settings '{}' >/dev/null 2>"$work/first.err" || fail "first start: $(cat "$work/first.err")"
for i in $(seq "$rounds"); do
  run a ensure_claude_project_trusted "{\"projectPath\":\"/work/a/$i\"}"
  run b ensure_claude_project_trusted "{\"projectPath\":\"/work/b/$i\"}"
  wait
  check a; check b
done
python3 - "$HOME/.claude.json" "$rounds" <<'PY' || fail "projects were lost in .claude.json"
import json, sys
data = json.load(open(sys.argv[1]))
rounds = int(sys.argv[2])
projects = data.get("projects", {})
want = {f"/work/{w}/{i}" for w in "ab" for i in range(1, rounds + 1)}
missing = sorted(want - projects.keys())
if missing:
    print(f"{len(missing)} of {len(want)} projects missing, e.g. {missing[:5]}", file=sys.stderr)
    sys.exit(1)
flags = ("hasTrustDialogAccepted", "hasCompletedProjectOnboarding")
bad = [p for p in want if not all(projects[p].get(f) is True for f in flags)]
if bad or data.get("numStartups") != 7 or "/home/me/kept" not in projects:
    print(f"entries changed: {bad[:5]}, numStartups={data.get('numStartups')}", file=sys.stderr)
    sys.exit(1)
PY
leftovers=$(find "$HOME" -maxdepth 1 -name '*.brinvel-tmp' | wc -l)
[ "$leftovers" = 0 ] || fail "$leftovers temporary files left beside .claude.json"

echo "races.sh: trust marks done after ${SECONDS}s"
for i in $(seq "$fresh_rounds"); do
  export XDG_DATA_HOME="$work/data-$i"
  run c get_all_settings '{}'
  run d get_all_settings '{}'
  wait
  check c; check d
done
echo "races.sh: $rounds rounds of concurrent trust marks and $fresh_rounds concurrent first starts: nothing lost, nothing locked"
