#!/bin/sh
# The window's start against the bare WebKitGTK window, on all cores and then
# pinned to two (the program, its children and the reference alike), with the
# load average before each; for the table in bench/README.md.
#   bench/startup_window_rounds.sh [RUNS]   (from the worktree's root, after building
#                                            brinvel and bench_bare_webkit_window)
set -e
runs=${1:-5}
cd "$(dirname "$0")/.."
echo "== all cores; $(uptime)"
python3 bench/startup_window.py --runs "$runs"
echo "== pinned to cores 0,1; $(uptime)"
taskset -c 0,1 python3 bench/startup_window.py --runs "$runs"
echo "== done; $(uptime)"
