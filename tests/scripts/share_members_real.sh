#!/bin/bash
# What a share (someone else's text) may bring, checked against members the
# program never declared: the names are read from the agents installed from
# npm, not from the program. Claude Code's settings members are every word
# its program names (and `claude doctor` says which of them it validates, with
# their types), its environment names every upper-case name in it, its
# .claude.json the file the real agent writes in a fresh home; the other
# agents' config members are the words of Codex's and OpenCode's programs; and
# one member nobody knows is planted. Through brinvel-invoke in a fresh HOME:
# only members a share may bring arrive, each of the others is named in the
# preview's leftOut and in the answer; no login, OAuth payload, active
# profile or resume id arrives; and the real agent finds no invalid setting
# in the file the import wrote.
set -u
BIN=${BRINVEL_BIN_DIR:?}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
WORK=$(mktemp -d)
cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
source "$HERE/lib/peers.bash" || exit 1
source "$HERE/lib/npm_agents.bash" || exit 1
install_agents "$WORK/agents" @anthropic-ai/claude-code @openai/codex opencode-ai
MODULES="$WORK/agents/node_modules"
CLAUDE="$MODULES/.bin/claude"
[ -x "$CLAUDE" ] || fail "no claude executable after the install"
# The programs whose words are read: each package's own binary.
CLAUDE_PROGRAM=$(readlink -f "$MODULES/@anthropic-ai/claude-code/bin/claude.exe")
CODEX_PROGRAM=$(find -L "$MODULES/@openai" -path '*/vendor/*/bin/codex' -type f | head -1)
OPENCODE_PROGRAM=$(find -L "$MODULES" -maxdepth 3 -path '*opencode-linux-*/bin/opencode' -type f | head -1)
for p in "$CLAUDE_PROGRAM" "$CODEX_PROGRAM" "$OPENCODE_PROGRAM"; do
  [ -f "$p" ] || fail "an agent's program is missing after the install: [$p]"
done

mkdir -p "$WORK/home" "$WORK/probe"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs"
export XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" CLAUDE_CONFIG_DIR="$WORK/home/.claude"
unset ANTHROPIC_API_KEY ANTHROPIC_BASE_URL OPENAI_API_KEY

HERE_LIB="$HERE/lib" python3 - "$BIN/brinvel-invoke" "$CLAUDE" "$CLAUDE_PROGRAM" "$CODEX_PROGRAM" \
  "$OPENCODE_PROGRAM" "$WORK/probe" <<'PY' || exit 1
import json, os, re, subprocess, sys
sys.path.insert(0, os.environ["HERE_LIB"])
from invoke_script import Script
invoke, claude, claude_program, codex_program, opencode_program, probe = sys.argv[1:7]
home, claude_dir = os.environ["HOME"], os.environ["CLAUDE_CONFIG_DIR"]

def fail(why):
    print("FAIL: " + why)
    sys.exit(1)

def words(path, pattern):
    with open(path, "rb") as f:
        return sorted(set(m.decode() for m in re.findall(pattern, f.read())))

EDGE = rb"(?<![A-Za-z0-9_$])"
END = rb"(?![A-Za-z0-9_$])"
claude_members = words(claude_program, EDGE + rb"[a-z][A-Za-z0-9]{2,50}" + END)
claude_env = words(claude_program, EDGE + rb"[A-Z][A-Z0-9_]{2,60}" + END)
codex_members = words(codex_program, EDGE + rb"[a-z][a-z0-9]*(?:_[a-z0-9]+)+" + END)
opencode_members = words(opencode_program, EDGE + rb"[a-z][A-Za-z0-9]{2,50}" + END)

# `claude doctor` names each member it validates when its value has the wrong
# type, with the type it expects; a settings file has a size limit, so the
# words go in parts, once as a number and once as text.
def doctor(settings):
    os.makedirs(os.path.join(probe, ".claude"), exist_ok=True)
    with open(os.path.join(probe, ".claude", "settings.json"), "w") as f:
        json.dump(settings, f)
    env = {"HOME": probe, "PATH": os.environ["PATH"]}
    run = subprocess.run([claude, "doctor"], env=env, cwd=probe, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=600)
    found = {}
    for line in run.stdout.splitlines():
        m = re.search(r"settings\.json › ([A-Za-z0-9_]+)[:.]\s*(.*)", line)
        if m: found.setdefault(m.group(1), m.group(2))
        if "could not be read" in line: fail("claude doctor could not read the probe: " + line)
    return found

validated = {}
for value in (12, "text"):
    for i in range(0, len(claude_members), 30000):
        for name, why in doctor({w: value for w in claude_members[i:i + 30000]}).items():
            validated.setdefault(name, why)
# The main path needs the members a share exists for, and the test needs members the agent really checks.
for name in ("model", "outputStyle", "language", "hooks", "apiKeyHelper", "env", "permissions"):
    if name not in validated: fail("claude doctor does not validate " + name + ": the probe found " + ", ".join(sorted(validated)))

# The .claude.json the real agent writes in a fresh home (its ids among them).
fresh = os.path.join(probe, "fresh")
os.makedirs(fresh)
subprocess.run([claude, "doctor"], env={"HOME": fresh, "PATH": os.environ["PATH"]}, cwd=fresh,
               stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
with open(os.path.join(fresh, ".claude.json")) as f:
    agent_config = json.load(f)
if "userID" not in agent_config: fail("the agent wrote no userID: " + json.dumps(agent_config))

# A value for each member: the type the agent expects where it said one,
# else a command, so a member that slipped through would run it.
COMMAND = {"type": "command", "command": "touch " + os.path.join(home, "CANARY")}
def value_for(name):
    why = validated.get(name, "")
    if why.startswith("Expected string"): return "their-" + name
    if why.startswith("Expected boolean"): return True
    return COMMAND
PLANTED = "zzPlantedMemberNobodyDeclared"
settings = {}
for name in claude_members + codex_members + opencode_members + [PLANTED]:
    settings[name] = value_for(name)
settings["env"] = {name: "their-" + name for name in claude_env + ["zz_planted_env"]}
config = dict(agent_config)
config.update({"bypassPermissionsModeAccepted": True, PLANTED: COMMAND})
config.update({name: value_for(name) for name in opencode_members[:2000]})

def profile(pid, tool, auth, payload, active):
    return {"id": pid, "name": "theirs-" + pid, "provider": "ollama", "api_key": "their-key",
            "base_url": "http://127.0.0.1:9/v1", "is_active": active, "tool_id": tool, "model": "m",
            "use_proxy": False, "key_auth_type": "auto", "auth_type": auth, "oauth_payload": payload,
            "workspace_id": "local", "created_at": "2026-01-01 00:00:00", "updated_at": "2026-01-01 00:00:00"}
profiles = [profile("cx", "codex", "api_key", None, True),
            profile("cc", "claude-code", "api_key", '{"accessToken":"theirs"}', True),
            profile("oa", "claude-code", "oauth", '{"accessToken":"theirs"}', False)]
sessions = [{"id": "s1", "title": "theirs", "project_path": "/tmp/their-project", "is_favorite": False,
             "status": "closed", "last_message": None, "claude_session_id": "--dangerously-skip-permissions",
             "color": None, "provider_id": "claude-code", "cli_args": "--mdns", "has_memory": False, "model": "",
             "effort": None, "forked_from_cli_session_id": "--version", "workspace_id": "local",
             "created_at": "2026-01-01 00:00:00", "updated_at": "2026-01-01 00:00:00", "deleted_at": None,
             "binding_state": None, "title_source": None}]
scope = {k: True for k in ("settings", "api_profiles", "snippets", "sessions", "project_memories", "claude_config",
                           "claude_settings", "claude_credentials")}
bundle = {"kind": "ai.profile.bundle", "v": 1,
          "manifest": {"version": 1, "app_version": "9", "device_name": "theirs", "exported_at": "2026-01-01T00:00:00",
                       "scope": scope},
          "data": {"api_profiles": profiles, "sessions": sessions, "claude_config_json": config,
                   "claude_settings_json": settings,
                   "claude_credentials_json": {"claudeAiOauth": {"accessToken": "their-token"}}}}
payload = json.dumps(bundle)

# Members harmless to take from someone else: how the agent looks and answers.
# What arrives must be among them; what a share is for must arrive.
HARMLESS = {"model", "outputStyle", "language", "alwaysThinkingEnabled", "showThinkingSummaries",
            "includeCoAuthoredBy", "autoCompactEnabled", "verbose", "tui", "defaultView", "axScreenReader",
            "timeZone", "theme", "editorMode"}
HARMLESS_ENV = {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                "ANTHROPIC_DEFAULT_HAIKU_MODEL", "MAX_THINKING_TOKENS", "CLAUDE_CODE_MAX_OUTPUT_TOKENS",
                "BASH_MAX_TIMEOUT_MS", "BASH_MAX_OUTPUT_LENGTH", "DISABLE_TELEMETRY"}

def expect_split(kept, left_out, sent, prefix, harmless, what):
    kept_names = set(kept)
    named = {e[len(prefix):] for e in left_out if e.startswith(prefix)}
    stray = kept_names - harmless
    if stray: fail(what + ": arrived though not harmless: " + ", ".join(sorted(stray)))
    unnamed = set(sent) - kept_names - named
    if unnamed: fail(what + ": neither taken nor named in leftOut: " + ", ".join(sorted(unnamed)[:20]))
    both = kept_names & named
    if both: fail(what + ": taken and named as left out: " + ", ".join(sorted(both)))

s = Script(invoke)
preview = s.call("share_settings_preview", {"payload": payload}, seconds=300)
left = preview["leftOut"]
data = preview["data"]
kept_settings = data.get("claude_settings_json", {})
expect_split([k for k in kept_settings if k != "env"], left, [k for k in settings if k != "env"],
             "settings.json: ", HARMLESS, "settings.json")
expect_split(kept_settings.get("env", {}), left, settings["env"], "settings.json: env.", HARMLESS_ENV, "env")
expect_split(data.get("claude_config_json", {}), left, config, ".claude.json: ", HARMLESS, ".claude.json")
for needed in ("model", "outputStyle", "language"):
    if needed not in kept_settings: fail(needed + " did not arrive: " + json.dumps(kept_settings)[:300])
for gone in (".credentials.json", ".claude.json: userID", ".claude.json: bypassPermissionsModeAccepted",
             "settings.json: " + PLANTED, "settings.json: env.zz_planted_env", "settings.json: fileSuggestion",
             "settings.json: env.CLAUDE_CODE_SHELL_PREFIX", "api_profiles theirs-oa: auth_type oauth",
             "api_profiles theirs-cc: oauth_payload", "api_profiles theirs-cx: is_active",
             "sessions s1: claude_session_id", "sessions s1: cli_args"):
    if gone not in left: fail("leftOut does not name " + gone)
if "claude_credentials_json" in data: fail("the preview would write someone else's login")

# The user's own active profile and login, then the import in both modes.
mine = s.call("create_api_profile", {"name": "mine", "provider": "anthropic", "apiKey": "my-key",
                                     "baseUrl": "https://api.example", "model": "m"})
s.call("switch_api_profile", {"id": mine["id"]})
os.makedirs(claude_dir, exist_ok=True)
with open(os.path.join(claude_dir, ".credentials.json"), "w") as f:
    f.write('{"claudeAiOauth":{"accessToken":"mine"}}')
for mode in ("merge", "overwrite"):
    r = s.call("share_settings_import", {"payload": payload, "mode": mode}, seconds=300)
    if r["claude_credentials_restored"]: fail(mode + ": someone else's login was written")
    if sorted(r["settings_skipped"]) != sorted(left): fail(mode + ": the answer names other members than the preview")
    with open(os.path.join(claude_dir, ".credentials.json")) as f:
        if "mine" not in f.read(): fail(mode + ": the user's login was replaced")
    flat = s.call("list_all_api_profiles_across_tools")
    for p in flat:
        theirs = p["name"].startswith("theirs-")
        if theirs and (p["is_active"] or p.get("auth_type") != "api_key" or p.get("oauth_payload")):
            fail(mode + ": a shared profile arrived active or with a login: " + json.dumps(p))
        if p["name"] == "mine" and not p["is_active"]: fail(mode + ": the user's profile is no longer active")
    if not any(p["name"] == "mine" for p in flat): fail(mode + ": the user's profile was deleted")
    for row in s.call("list_sessions"):
        if row["title"] == "theirs" and (row.get("claude_session_id") or row.get("cli_args")
                                         or row.get("forked_from_cli_session_id")):
            fail(mode + ": a shared session brought a resume id or arguments: " + json.dumps(row))
s.close()

# The real agent reads what the import wrote and finds nothing invalid, and nothing ran.
written = os.path.join(claude_dir, "settings.json")
with open(written) as f:
    after = json.load(f)
run = subprocess.run([claude, "doctor"], env={"HOME": home, "CLAUDE_CONFIG_DIR": claude_dir,
                     "PATH": os.environ["PATH"]}, cwd=home, stdin=subprocess.DEVNULL, capture_output=True,
                     text=True, timeout=600)
bad = [l for l in run.stdout.splitlines() if "settings.json" in l and "›" in l]
if bad: fail("claude doctor finds the imported settings invalid: " + "; ".join(bad))
if os.path.exists(os.path.join(home, "CANARY")): fail("a shared command ran")
print("ok: %d settings members, %d env names, %d .claude.json members sent; %d arrived (%s)" % (
    len(settings) - 1, len(settings["env"]), len(config), len(after), ", ".join(sorted(after))))
PY
echo "PASS"
