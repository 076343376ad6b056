#!/bin/bash
# The status-line script under the real Node.js: node --test over
# tests/statusline/*.test.mjs (runs fed with the stdin JSON Claude Code
# sends, the vendor, quota-file and width cases). A missing node fails
# unless BRINVEL_SKIP_PEERS lists node.
set -u
fail() { echo "FAIL: $*"; exit 1; }
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
source "$LIB/peers.bash" || exit 1
if ! command -v node >/dev/null 2>&1; then
  skip_requested node && skip_peer node "node is not installed"
  fail "node is not installed (set BRINVEL_SKIP_PEERS=node to skip)"
fi
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
cd "${BRINVEL_SOURCE_DIR:-$SCRIPT_DIR/../..}" || fail "no source directory"
node --test tests/statusline/ || fail "node --test tests/statusline"
