#!/bin/sh
# The window's start against the bare WebKitGTK window, on all cores and then
# pinned to two (the program, its children and the reference alike), with the
# load average before each; for the table in bench/README.md.
#   bench/startup_window_rounds.sh [RUNS [MORE ARGUMENTS OF startup_window.py]]
#   (from anywhere, after building brinvel and bench_bare_webkit_window; say
#    `bench/startup_window_rounds.sh 5 --earlier /work/main/build/src/brinvel`
#    to run main's build in the same rounds)
set -e
runs=${1:-5}
[ $# -gt 0 ] && shift
cd "$(dirname "$0")/.."
echo "== all cores; $(uptime)"
python3 -B bench/startup_window.py --runs "$runs" "$@"
echo "== pinned to cores 0,1; $(uptime)"
taskset -c 0,1 python3 -B bench/startup_window.py --runs "$runs" "$@"
echo "== done; $(uptime)"
