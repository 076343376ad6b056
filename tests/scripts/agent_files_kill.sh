#!/usr/bin/env bash
# SIGKILL at random points of profile switches (Claude Code's and Codex's) and
# of a sync import that carries profiles and Claude Code's settings, each a
# brinvel-invoke killed a bounded number of times (AGENT_KILL_ROUNDS, 40 by default). Afterwards no file anywhere in the home
# that others may read holds a key; the next start brings Claude Code's key
# and the active profile back into agreement; after one switch that runs to
# its end no switch snapshot is left behind and the files the agents read parse.
set -euo pipefail
BIN=${BRINVEL_BIN_DIR:?}
rounds=${AGENT_KILL_ROUNDS:-40}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "agent_files_kill.sh: FAIL: $*" >&2; exit 1; }

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/agent_home.bash" || exit 1
agent_home
# The user's files as a default umask leaves them: readable by others.
umask 022
printf '{"numStartups": 3, "projects": {"/home/me/p": {"allowedTools": []}}}\n' > "$HOME/.claude.json"
printf '{"theme": "dark", "env": {"KEEP": "1"}}\n' > "$HOME/.claude/settings.json"
printf '{"claudeAiOauth": {"accessToken": "sk-ant-oat-kill-login", "refreshToken": "rt", "expiresAt": 4102444800000}}\n' \
  > "$HOME/.claude/.credentials.json"
chmod 600 "$HOME/.claude/.credentials.json"
printf 'approval_policy = "never"\n' > "$CODEX_HOME/config.toml"

KEYS=(sk-kill-key-of-profile-A-0000000 sk-kill-key-of-profile-B-0000000 sk-kill-codex-A sk-kill-codex-B)
A=$(invoke create_api_profile "{\"name\":\"A\",\"provider\":\"custom\",\"apiKey\":\"${KEYS[0]}\",\"baseUrl\":\"https://a.example.test\"}" | id_of)
B=$(invoke create_api_profile "{\"name\":\"B\",\"provider\":\"custom\",\"apiKey\":\"${KEYS[1]}\",\"baseUrl\":\"https://b.example.test\"}" | id_of)
CA=$(invoke create_codex_api_profile "{\"name\":\"CA\",\"provider\":\"openai\",\"apiKey\":\"${KEYS[2]}\",\"baseUrl\":\"https://a.example.test/v1\",\"model\":\"m\"}" | id_of)
CB=$(invoke create_codex_api_profile "{\"name\":\"CB\",\"provider\":\"openai\",\"apiKey\":\"${KEYS[3]}\",\"baseUrl\":\"https://b.example.test/v1\",\"model\":\"m\"}" | id_of)
invoke switch_api_profile "{\"id\":\"$A\"}" >/dev/null
# A sync file carrying Claude Code's settings with a key, imported while it is killed.
invoke export_sync_data "{\"scope\":{\"settings\":false,\"api_profiles\":true,\"snippets\":false,\"sessions\":false,\"project_memories\":false,\"claude_config\":true,\"claude_settings\":true,\"claude_credentials\":false},\"filePath\":\"$work/sync.json\"}" >/dev/null

# How long one run takes, so that the kills land all over it.
start=$(date +%s%N)
invoke switch_api_profile "{\"id\":\"$B\"}" >/dev/null
span_ms=$(( ($(date +%s%N) - start) / 1000000 ))

kills=0
for i in $(seq "$rounds"); do
  case $(( i % 4 )) in
    0) args=(switch_api_profile "{\"id\":\"$A\"}") ;;
    1) args=(switch_api_profile "{\"id\":\"$B\"}") ;;
    2) if (( i % 8 == 2 )); then args=(switch_codex_api_profile "{\"id\":\"$CA\"}"); else args=(switch_codex_api_profile "{\"id\":\"$CB\"}"); fi ;;
    3) args=(import_sync_data "{\"filePath\":\"$work/sync.json\",\"mode\":\"merge\"}") ;;
  esac
  "$BIN/brinvel-invoke" "${args[@]}" >/dev/null 2>&1 &
  pid=$!
  sleep "$(awk -v r="$RANDOM" -v s="$span_ms" 'BEGIN { printf "%.3f", (r % s) / 1000 }')"
  if kill -KILL "$pid" 2>/dev/null; then kills=$((kills + 1)); fi
  wait "$pid" 2>/dev/null || true
done

# What a kill left must not expose a key, before any later run cleans up.
exposed() {
  local hits=""
  while IFS= read -r -d '' f; do
    for k in "${KEYS[@]}" sk-ant-oat-kill-login; do
      if grep -qF "$k" "$f"; then hits+="$f ($(stat -c %a "$f")) "; break; fi
    done
  done < <(find "$HOME" -type f -perm /077 -print0)
  echo "$hits"
}
hits=$(exposed)
[ -z "$hits" ] || fail "after $kills kills, files others may read hold a key: $hits"

# A finished import restores the other machine's settings.json as it was, so
# the agreement is checked after switches alone: some more of them killed,
# then the next start (any brinvel-invoke) finishes one that was killed
# half-way, and the key Claude Code reads is the active profile's.
invoke switch_api_profile "{\"id\":\"$B\"}" >/dev/null
for i in $(seq 10); do
  if (( i % 2 )); then target=$A; else target=$B; fi
  "$BIN/brinvel-invoke" switch_api_profile "{\"id\":\"$target\"}" >/dev/null 2>&1 &
  pid=$!
  sleep "$(awk -v r="$RANDOM" -v s="$span_ms" 'BEGIN { printf "%.3f", (r % s) / 1000 }')"
  if kill -KILL "$pid" 2>/dev/null; then kills=$((kills + 1)); fi
  wait "$pid" 2>/dev/null || true
done
active=$(invoke get_active_api_profile '{}' | python3 -c 'import json,sys; p=json.load(sys.stdin); print(p["id"] if p else "")')
in_file=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["env"].get("ANTHROPIC_API_KEY", ""))' "$HOME/.claude/settings.json")
case "$active:$in_file" in
  "$A:${KEYS[0]}"|"$B:${KEYS[1]}") ;;
  *) fail "after the kills the database's active profile ($active) and settings.json's key ($in_file) disagree" ;;
esac

# One switch to its end: the snapshots of the killed ones are gone and Claude Code's files parse.
invoke switch_api_profile "{\"id\":\"$A\"}" >/dev/null
invoke switch_codex_api_profile "{\"id\":\"$CA\"}" >/dev/null
snapshots=$(find "$HOME" -name '*.switching.*' | wc -l)
[ "$snapshots" = 0 ] || fail "$snapshots switch snapshots left: $(find "$HOME" -name '*.switching.*')"
python3 - "$HOME" <<'PY' || fail "a file Claude Code or Codex reads is broken"
import json, sys, tomllib
home = sys.argv[1]
settings = json.load(open(f"{home}/.claude/settings.json"))
assert settings["env"]["ANTHROPIC_API_KEY"] == "sk-kill-key-of-profile-A-0000000", settings
assert settings["env"]["KEEP"] == "1" and settings["theme"] == "dark", settings
claude = json.load(open(f"{home}/.claude.json"))
assert claude["numStartups"] == 3, claude
assert tomllib.load(open(f"{home}/.codex/config.toml", "rb"))["approval_policy"] == "never"
PY
hits=$(exposed)
[ -z "$hits" ] || fail "files others may read hold a key: $hits"
echo "agent_files_kill.sh: $kills of $((rounds + 10)) runs killed at random points (span ${span_ms} ms): no key exposed, no snapshot left"
