#!/usr/bin/env python3
"""Writes the MCP tool catalogue and the published tool list from the tools'
declarations.

Each tool is declared once where its owner registers it; the catalogue the MCP
host compiles in (src/mcp_host/tool_catalogue.json) and the tools/list answer
agents are given (tests/fixtures/mcp/tools_list.json, which the host's tests
compare with what the compiled program publishes) are generated from those
declarations by `brinvel-invoke --tool-catalogue` and `--published-tools`.

  tools/gen_tool_catalogue.py BRINVEL_INVOKE [--write | --check] [SOURCE_DIR]

--write rewrites both files; --check exits 1 naming each file that differs
from a fresh generation (without either, the check).
"""
import os
import subprocess
import sys

FILES = [("--tool-catalogue", "src/mcp_host/tool_catalogue.json"),
         ("--published-tools", "tests/fixtures/mcp/tools_list.json")]


def generate(invoke, flag):
    done = subprocess.run([invoke, flag], capture_output=True, timeout=300)
    if done.returncode != 0:
        sys.exit(f"{invoke} {flag} failed: {done.stderr.decode(errors='replace')}")
    return done.stdout


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    invoke = argv[1]
    mode = "--check"
    rest = argv[2:]
    if rest and rest[0] in ("--write", "--check"):
        mode, rest = rest[0], rest[1:]
    root = rest[0] if rest else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    stale = []
    for flag, rel in FILES:
        fresh = generate(invoke, flag)
        path = os.path.join(root, rel)
        if mode == "--write":
            with open(path, "wb") as fh:
                fh.write(fresh)
            continue
        try:
            with open(path, "rb") as fh:
                current = fh.read()
        except OSError:
            current = None
        if current != fresh:
            stale.append(rel)
    for rel in stale:
        print(f"{rel} differs from the tools' declarations; run tools/gen_tool_catalogue.py "
              f"build/src/brinvel-invoke --write", file=sys.stderr)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
