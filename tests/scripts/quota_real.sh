#!/usr/bin/env bash
# The quota monitor through the real dispatcher in a fresh home: accounts of
# Claude Code, Codex (the real `codex app-server` answering
# account/rateLimits/read against the stand-in backend), Grok, Kimi Code,
# MiniMax and OpenCode Go are found, probed against loopback stand-ins of the
# providers, and listed with their meters; the monitor's round, enrolment and
# the rotation's quota verdicts answer from the stored state.
set -u
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
source "$LIB/peers.bash" || exit 1
source "$LIB/npm_agents.bash" || exit 1
source "$LIB/quota_fixture.bash" || exit 1

out=$(call list_quota_tool_capabilities '{}')
case "$out" in '[{"toolId":"claude-code","displayName":"Claude Code","enabled":true,"canProbeInactive":true}'*) ;; *) fail "capabilities: $out";; esac

# The monitor is off by default: a round probes nothing, a refresh of every account probes them all.
[ "$(call run_quota_check_now '{}')" = "0" ] || fail "a round with the monitor off probed something"
out=$(call refresh_all_quota_accounts '{}')
[ "$out" = "6" ] || fail "refresh_all_quota_accounts: $out ($(tail -5 "$WORK"/logs/*.log 2>/dev/null))"

list=$(call list_quota_accounts '{}')
python3 - "$list" "$MM_ID" <<'PY' || fail "account list: $list"
import json, sys
views = {v["accountKey"]: v for v in json.loads(sys.argv[1])}
mm = "minimax:profile:" + sys.argv[2]
want = {
    "claude-code:claude@example.org": {"claude:5h": 37.0, "claude:7d": 12.0},
    "codex:codex@example.org": {"codex:5h": 42.0},
    "grok:grok@example.org": {"grok:weekly": 42.5},
    "kimi-code:kimi-user-7": {"kimi:usage": 25.0, "kimi:w-300m": 20.0},
    mm: {"mm:MiniMax-M2:interval": 20.0, "mm:MiniMax-M2:weekly": 10.0},
    "opencode:zen/go": {"oc:rolling": 15.0, "oc:weekly": 30.5},
}
for key, meters in want.items():
    v = views.get(key)
    assert v is not None, "missing " + key
    assert v["lastError"] is None and v["errorKind"] is None, (key, v["lastError"])
    got = {m["id"]: m.get("usedPercent", 100 - m.get("remainingPercent", 100)) for m in v["meters"]}
    for mid, pct in meters.items():
        assert abs(got.get(mid, -1) - pct) < 1e-6, (key, mid, got)
    assert v["nextProbeAt"] and v["lastProbeAt"], key
assert views[mm]["linkedProfileIds"] == [sys.argv[2]] and views[mm]["quotaEnrollable"], views[mm]
assert views["claude-code:claude@example.org"]["refreshExpiresAt"] is not None
PY
grep -q '"path": "/api/oauth/usage"' "$WORK/quota.log" || fail "Claude's usage endpoint was not asked"
[ "$(stat -c %a "$WORK/claude/.quota-cache.json")" = "600" ] || fail "the shared cache file is not private"

# The rotation's verdicts come from the stored state.
out=$(call get_profile_quota_usage "{\"toolId\":\"minimax\",\"profileId\":\"$MM_ID\"}")
case "$out" in *'"usedPercent":20'*'"detail":"额度快照已用 20%"'*) ;; *) fail "profile usage: $out";; esac

# Opting the MiniMax account out keeps its row but takes it out of the rounds.
[ "$(call set_quota_account_enrolled "{\"profileIds\":[\"$MM_ID\"],\"enrolled\":false}")" = "null" ] || fail "enrol"
out=$(call list_quota_accounts '{}')
case "$out" in *"\"linkedProfileIds\":[\"$MM_ID\"],\"quotaEnrolled\":false"*) ;; *) fail "opted out: $out";; esac

# The monitor on: a round probes the one account due the longest, here none is due yet.
[ "$(call set_setting '{"key":"quota.monitorEnabled","value":"true"}')" = "null" ] || fail "monitor switch"
out=$(call run_quota_check_now '{}')
[ "$out" = "0" ] || fail "a round with nothing due: $out"
out=$(call quota_mark_exhausted '{"toolId":"claude-code","resetHint":"2030-01-01T05:00:00Z"}')
[ "$out" = '{"registered":true,"monitorEnabled":true}' ] || fail "mark exhausted: $out"
out=$(call run_quota_check_now '{}')
[ "$out" = "1" ] || fail "the exhausted account was not due at once: $out"
echo "PASS"
