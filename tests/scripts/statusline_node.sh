#!/bin/bash
# The status-line script under the real Node.js: node --test over
# tests/statusline/*.test.mjs (runs fed with the stdin JSON Claude Code
# sends, the vendor, quota-file and width cases). A missing node fails
# unless BRINVEL_SKIP_PEERS lists node.
set -u
fail() { echo "FAIL: $*"; exit 1; }
LIB="$(dirname "${BASH_SOURCE[0]}")/lib"
source "$LIB/peers.bash"
if ! command -v node >/dev/null 2>&1; then
  skip_requested node && skip_peer node "node is not installed"
  fail "node is not installed (set BRINVEL_SKIP_PEERS=node to skip)"
fi
cd "${BRINVEL_SOURCE_DIR:-$(dirname "${BASH_SOURCE[0]}")/../..}" || fail "no source directory"
node --test tests/statusline/ || fail "node --test tests/statusline"
