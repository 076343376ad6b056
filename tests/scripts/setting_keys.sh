#!/usr/bin/env bash
# Every settings key the sources read or write is declared once in the
# settings catalogue, where its sealing and how far it travels are decided.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
command -v python3 >/dev/null || { echo "FAIL: python3 is needed to check the setting keys" >&2; exit 1; }
exec python3 "$SRC/tools/check_setting_keys.py" --src "$SRC/src"
