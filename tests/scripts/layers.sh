#!/usr/bin/env bash
# Every include of src/ keeps the layer table src/LAYERS: nothing includes a
# higher layer, subsystems include each other only along the table's edges,
# and the toolkit and web engine headers stay in the window shell. The tables
# of docs/architecture.md generated from src/LAYERS say what the file says.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
command -v python3 >/dev/null || { echo "FAIL: python3 is needed to check the layers" >&2; exit 1; }
python3 "$SRC/tools/check_layers.py" --src "$SRC/src"
exec python3 "$SRC/tools/layers_table.py" --table "$SRC/src/LAYERS" --check "$SRC/docs/architecture.md"
