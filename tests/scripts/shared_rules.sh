#!/usr/bin/env bash
# Rules with one owner that are easy to write again by hand: ASCII
# lower-casing belongs to base/casefold.h (text::fold_ascii and
# fold_ascii_byte), and an agent's home variable is read by the agents'
# descriptors alone (agents::home, agents::home_from_variable), with their
# one rule for blank values; the same lookup on a host is the descriptor's
# remote_home, never typed again, neither as its variable nor as the plain
# "$HOME/<folder>" it falls back to.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}/src
cd "$SRC"
status=0
report() {  # report WHAT HITS
  if [ -n "$2" ]; then
    echo "FAIL: $1" >&2
    echo "$2" >&2
    status=1
  fi
}
lowering=$(grep -rnE --include='*.cpp' --include='*.h' \
  "tolower\(|- 'A' \+ 'a'|<= 'Z' \? .*\+ 32" . | grep -v '^\./base/' || true)
report "ASCII lower-casing written by hand; use text::fold_ascii or text::fold_ascii_byte" "$lowering"
homes=$(grep -rnE --include='*.cpp' --include='*.h' \
  '(getenv|effective_env|env::get[a-z_]*)\("(CLAUDE_CONFIG_DIR|CODEX_HOME|GEMINI_HOME|GROK_HOME|KIMI_CODE_HOME|CODEBUDDY_CONFIG_DIR|PI_CODING_AGENT_DIR)"' . \
  | grep -v '^\./agents/' || true)
report "an agent's home variable read outside the agents' descriptors; use agents::home or agents::home_from_variable" "$homes"
remote_homes=$(grep -rnE --include='*.cpp' --include='*.h' \
  '\$\{(CLAUDE_CONFIG_DIR|CODEX_HOME|GEMINI_HOME|GROK_HOME|KIMI_CODE_HOME|CODEBUDDY_CONFIG_DIR|PI_CODING_AGENT_DIR|XDG_DATA_HOME):-\$HOME/' . \
  | grep -v '^\./agents/' || true)
report "an agent's remote home typed outside the agents' descriptors; use the descriptor's remote_home or agents::remote_path" "$remote_homes"
# The plain form of the same homes ("$HOME/.kimi-code", "$HOME/" + ...default_home):
# on a host whose shell moves an agent's home it names another folder than
# the descriptor's expression. The folders come from the descriptors
# themselves, except XDG's data folder, which is no agent's own. A line
# that must name one on this machine says why with "agent-home-plain:".
defaults=$(sed -nE 's/.*\.default_home = "([^"]+)".*/\1/p' agents/agent.h | grep -vx '\.local/share' | sed 's/[.]/\\./g' |
  paste -sd'|')
[ -n "$defaults" ] || report "no agent's default_home found in agents/agent.h" "agents/agent.h"
plain_homes=$(grep -rnE --include='*.cpp' --include='*.h' \
  "(^|[^-])\\\$HOME/($defaults)([^A-Za-z0-9_-]|$)|\"\\\$HOME/\" *\+.*default_home" . \
  | grep -v '^\./agents/' | grep -v 'agent-home-plain:' || true)
report "an agent's home written as \$HOME/... outside the agents' descriptors; use the descriptor's remote_home or agents::remote_path" "$plain_homes"
# A TOML text is parsed through base/toml.h's parse_toml, which refuses what
# the library must never see before handing the rest on.
toml_parses=$(grep -rnE --include='*.cpp' --include='*.h' 'toml::parse\(' . | grep -v '^\./base/toml\.cpp:' || true)
report "a TOML text parsed past base/toml.h; use parse_toml" "$toml_parses"
[ $status -eq 0 ] && echo "lower-casing, agents' home variables and TOML parsing have one owner each"
exit $status
