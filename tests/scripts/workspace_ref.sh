#!/usr/bin/env bash
# The texts "local" / "remote:<host>" that name a workspace are read by
# platform::WorkspaceRef alone: no other file of src/ spells the prefix
# "remote:" in code (comments may name it). The files of PENDING still read it
# themselves until their own rework lands; the list must stay exact, so a file
# that stops spelling the prefix has to leave it too.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}/src
OWNERS="platform/workspace.h platform/workspace.cpp"
PENDING="codex_config/accounts.cpp codex_config/rate_limits.cpp agent_config/opencode.cpp"
cd "$SRC"
found=$(grep -rlE --include='*.cpp' --include='*.h' '^[^/]*"remote:"' . | sed 's|^\./||' | sort)
status=0
for f in $found; do
  case " $OWNERS $PENDING " in
    *" $f "*) ;;
    *) echo "FAIL: $f spells the workspace prefix \"remote:\"; parse it with platform::WorkspaceRef" >&2
       grep -nE '^[^/]*"remote:"' "$f" >&2
       status=1 ;;
  esac
done
for f in $PENDING; do
  if ! grep -qE '^[^/]*"remote:"' "$f"; then
    echo "FAIL: $f no longer spells \"remote:\"; take it off PENDING in $0" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "workspace prefix read only by platform::WorkspaceRef ($(echo $found | wc -w) files spell it)"
exit $status
