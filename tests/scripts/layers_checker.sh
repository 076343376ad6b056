#!/usr/bin/env bash
# The layer checker itself: it must find each kind of broken rule in a small
# made-up tree, and stay quiet on a clean one.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
command -v python3 >/dev/null || { echo "FAIL: python3 is needed to test the layer checker" >&2; exit 1; }
exec python3 "$SRC/tests/scripts/check_layers_cases.py"
