#!/usr/bin/env bash
# Rules with one owner that are easy to write again by hand: ASCII
# lower-casing belongs to base/casefold.h (text::fold_ascii and
# fold_ascii_byte), and an agent's home variable is read by the agents'
# descriptors alone (agents::home, agents::home_from_variable), with their
# one rule for blank values; the same lookup on a host is the descriptor's
# remote_home, never typed again.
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
[ $status -eq 0 ] && echo "lower-casing and agents' home variables have one owner each"
exit $status
