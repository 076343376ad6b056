#!/usr/bin/env bash
# The texts "local" / "remote:<host>" that name a workspace are read by
# platform::WorkspaceRef alone: no other file of src/ spells the prefix
# "remote:" in code (comments may name it).
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}/src
OWNERS="platform/workspace.h platform/workspace.cpp"
cd "$SRC"
found=$(grep -rlE --include='*.cpp' --include='*.h' '^[^/]*"remote:"' . | sed 's|^\./||' | sort)
status=0
for f in $found; do
  case " $OWNERS " in
    *" $f "*) ;;
    *) echo "FAIL: $f spells the workspace prefix \"remote:\"; parse it with platform::WorkspaceRef" >&2
       grep -nE '^[^/]*"remote:"' "$f" >&2
       status=1 ;;
  esac
done
[ $status -eq 0 ] && echo "workspace prefix read only by platform::WorkspaceRef ($(echo $found | wc -w) files spell it)"
exit $status
