#!/bin/bash
# Usage statistics from the real agents' own transcripts: Claude Code and
# Codex, installed from the npm registry into a temporary prefix, each run one
# turn offline against a stand-in model API on loopback that answers with
# fixed token counts; then the statistics, live usage, report and dashboard
# rows answer through brinvel-invoke in a fresh HOME, and their figures are
# checked against the counts the stand-ins sent and the price tables; last,
# the real program window shows them in its Usage view (Xvfb, WebKitWebDriver,
# tests/e2e/usage_driver.mjs).
set -u
BIN=${BRINVEL_BIN_DIR:?}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
WORK=$(mktemp -d)
claude_standin=""
codex_standin=""
pids=()
cleanup() {
  for p in "$claude_standin" "$codex_standin"; do
    if [ -n "$p" ]; then kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; fi
  done
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
source "$HERE/lib/peers.bash" || exit 1
source "$HERE/lib/npm_agents.bash" || exit 1
source "$HERE/lib/procs.bash" || exit 1
source "$HERE/lib/agent_turns.bash" || exit 1

# Messages: 12 input and 5 output tokens per reply; Responses: 10 input
# tokens and one output token per word of the answer (4).
start_agents_against_standins
run_agent_turns "count my tokens" "say hello"

python3 - "$BIN/brinvel-invoke" "$WORK" <<'PY' || exit 1
import glob, json, os, subprocess, sys, time

INVOKE, WORK = sys.argv[1], sys.argv[2]
PROJECT = os.path.join(WORK, "project")
TODAY = time.strftime("%Y-%m-%d")

def fail(msg):
    raise SystemExit("FAIL: " + msg)

def call(cmd, args, ok=True):
    p = subprocess.run([INVOKE, cmd, json.dumps(args)], capture_output=True, text=True, timeout=120)
    if ok and p.returncode != 0:
        fail(f"{cmd} failed: {p.stdout}{p.stderr}")
    if not ok:
        if p.returncode == 0:
            fail(f"{cmd} {args} answered instead of failing: {p.stdout}")
        return p.stdout + p.stderr
    return json.loads(p.stdout)

def near(a, b, what):
    if abs(a - b) > 1e-12:
        fail(f"{what}: {a} instead of {b}")

def same(a, b, what):
    if a != b:
        fail(f"{what}: {a!r} instead of {b!r}")

# Claude Code: one reply, 12 in, 5 out, priced as Opus 4.5 (5 and 25 per million).
claude_cost = (12 * 5 + 5 * 25) / 1e6
o = call("get_token_stats", {"forceRefresh": True})
same((o["total_input_tokens"], o["total_output_tokens"], o["total_sessions"]), (12, 5, 1), "Claude totals")
near(o["total_cost_usd"], claude_cost, "Claude cost")
same([d["date"] for d in o["daily_stats"]], [TODAY], "Claude days")
same(o["model_stats"][0]["model"], "Claude Opus 4.5", "Claude model")
# A project is named by the folder its transcripts record, not by the store's
# encoded folder name (which cannot be decoded).
same(o["project_stats"][0]["project"], PROJECT, "Claude project")
session = o["session_stats"][0]["session_id"]
encoded = "".join(c if c.isascii() and c.isalnum() else "-" for c in PROJECT)
if not os.path.exists(os.path.join(WORK, "claude", "projects", encoded, session + ".jsonl")):
    fail("the session id names no transcript: " + session)
same(o["monthly_stats"][0]["month"], TODAY[:7], "Claude month")

# Codex: one request, 10 in, 4 out, gpt-5.4 (2.5 and 15 per million).
codex_cost = (10 * 2.5 + 4 * 15) / 1e6
c = call("get_codex_token_stats", {})
same((c["total_input_tokens"], c["total_output_tokens"], c["total_sessions"]), (10, 4, 1), "Codex totals")
near(c["total_cost_usd"], codex_cost, "Codex cost")
same(c["project_stats"][0]["project"], PROJECT, "Codex project")
same(c["model_stats"][0]["model"], "gpt-5.4", "Codex model")
rollout = glob.glob(os.path.join(WORK, "codex", "sessions", "*", "*", "*", "rollout-*.jsonl"))
same(len(rollout), 1, "rollout files")
with open(rollout[0]) as f:
    codex_id = json.loads(f.readline())["payload"]["id"]

# The live usage of both sessions, with today's spend from the statistics.
u = call("get_live_session_usage", {"providerId": "claude-code", "sessionRef": session, "projectPath": PROJECT})
same((u["turn_count"], u["session_input_tokens"], u["session_output_tokens"], u["context_tokens"]), (1, 12, 5, 17),
     "Claude live usage")
same(u["model"], "claude-opus-4-5-20251101", "Claude live model")
near(u["today_cost_usd"], claude_cost, "Claude today")
u = call("get_live_session_usage", {"providerId": "codex", "sessionRef": codex_id})
same((u["turn_count"], u["session_input_tokens"], u["model"], u["cost_is_estimate"]), (1, 10, "gpt-5.4", True),
     "Codex live usage")
if u["context_window"] <= 0:
    fail("Codex recorded no context window")
near(u["today_cost_usd"], codex_cost, "Codex today")
same(call("get_live_session_usage", {"providerId": "gemini", "sessionRef": session}), None, "an agent without a reader")
out = call("get_live_session_usage", {"providerId": "claude-code", "sessionRef": "../" + session}, ok=False)
if "非法的会话 ID" not in out:
    fail("a reference with a path answered: " + out)

# The snapshot the rows stored keeps the month.
import sqlite3
db = glob.glob(os.path.join(WORK, "home", ".local", "share", "*", "sessions.db"))
same(len(db), 1, "databases")
rows = sqlite3.connect(db[0]).execute(
    "SELECT provider_id, input_tokens, output_tokens FROM monthly_usage_snapshot ORDER BY provider_id").fetchall()
same(rows, [("claude-code", 12, 5), ("codex", 10, 4)], "monthly snapshots")

# The report of today, previewed and saved; the dashboard and the heat map.
text = call("preview_report", {"startDate": TODAY, "endDate": TODAY})
for want in ["| 活跃天数 | 1 天 |", "| 输入 Token | 12 |", "| 输出 Token | 5 |", "| Claude Opus 4.5 | 1 | $0.00 |"]:
    if want not in text:
        fail(f"the report lacks {want!r}:\n{text}")
target = os.path.join(WORK, "report.md")
same(call("generate_report", {"startDate": TODAY, "endDate": TODAY, "savePath": target}), None, "generate_report")
with open(target) as f:
    if "| 输入 Token | 12 |" not in f.read():
        fail("the saved report differs")
out = call("generate_report", {"startDate": TODAY, "endDate": TODAY, "savePath": os.path.join(WORK, "no", "r.md")},
           ok=False)
if "写入报告文件失败" not in out:
    fail("a report into a missing folder: " + out)
d = call("get_dashboard_stats", {})
same(d["total_sessions"], 0, "dashboard sessions")
same(call("get_activity_heatmap", {"days": 30}), [], "heat map")
print("ok")
PY

# The Usage view of the real window over the same transcripts.
source "$HERE/lib/window_session.bash" || exit 1
run_window_driver usage_driver.mjs
echo "ok"
