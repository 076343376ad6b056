#!/usr/bin/env bash
# The git reads (status, log, diff) and the searches of a local project (by
# file name, definitions, references) a script calls one at a time are
# answered by brinvel-invoke itself, without the program's start-up, with
# the whole program's reply byte for byte (errors included).
set -euo pipefail
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
source "$LIB/front_rows.bash" || exit 1
BIN=${BRINVEL_BIN_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v git >/dev/null || fail "git is missing"

# A project with history, a staged change, a work-tree change, an untracked
# file and a name with a space and non-ASCII letters.
repo="$work/repo"
export GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=t@example.invalid
export GIT_COMMITTER_NAME=Tester GIT_COMMITTER_EMAIL=t@example.invalid
# Dated years back: the log shows relative dates, which must not change
# between the calls compared.
export GIT_AUTHOR_DATE='2020-01-01T00:00:00Z' GIT_COMMITTER_DATE='2020-01-01T00:00:00Z'
git init -q -b main "$repo"
for i in 1 2 3; do
  printf 'line %s\n' "$i" >>"$repo/a.txt"
  printf 'other %s\n' "$i" >"$repo/über datei.txt"
  git -C "$repo" add -A
  git -C "$repo" commit -qm "change $i"
done
printf 'staged\n' >>"$repo/a.txt"
git -C "$repo" add a.txt
printf 'work tree\n' >>"$repo/über datei.txt"
printf 'new\n' >"$repo/untracked.txt"
printf 'function rareNeedle() { return 42; }\nrareNeedle();\n' >"$repo/needle.js"
mkdir -p "$work/home" "$work/alone" "$work/plain"
cp "$BIN/brinvel-invoke" "$work/alone/"

# Row, arguments, what the reply must hold ("error": exit 1 with a text).
calls=(
  get_git_status "{\"projectPath\":\"$repo\"}" '"untracked.txt"'
  get_git_log "{\"projectPath\":\"$repo\"}" '"change 3"'
  get_git_log "{\"projectPath\":\"$repo\",\"limit\":1,\"gitRef\":\"HEAD~1\"}" '"change 2"'
  get_git_diff "{\"projectPath\":\"$repo\"}" '+work tree'
  get_git_diff "{\"projectPath\":\"$repo\",\"staged\":true}" '+staged'
  get_git_diff "{\"projectPath\":\"$repo\",\"filePath\":\"a.txt\"}" ''
  get_git_status "{\"projectPath\":\"$work/plain\"}" '"is_repo":false'
  get_git_log "{\"projectPath\":\"$work/plain\"}" "[]"
  get_git_log "{\"projectPath\":\"$repo\",\"gitRef\":\"no-such-ref\"}" error
  get_git_status '{}' error
  get_git_log "{\"projectPath\":\"$repo\",\"limit\":\"many\"}" error
  search_project_files "{\"projectPath\":\"$repo\",\"query\":\"datei\"}" 'über datei.txt'
  search_project_files "{\"projectPath\":\"$repo\",\"query\":\"nothing-like-it\"}" '{"results":[],"stoppedAt":null}'
  search_project_files "{\"projectPath\":\"$repo\"}" error
  find_symbol_definitions "{\"projectPath\":\"$repo\",\"symbol\":\"rareNeedle\"}" 'needle.js'
  find_symbol_references "{\"projectPath\":\"$repo\",\"symbol\":\"rareNeedle\",\"maxResults\":1}" 'needle.js'
  find_symbol_definitions "{\"projectPath\":\"$work/nowhere\",\"symbol\":\"x\"}" error
)
for ((i = 0; i < ${#calls[@]}; i += 3)); do
  row=${calls[i]} args=${calls[i + 1]} want=${calls[i + 2]}
  run whole "$BIN/brinvel-invoke-full" "$row" "$args"
  run front "$BIN/brinvel-invoke" "$row" "$args"
  same_as_whole front "$row $args"
  if [ "$want" = error ]; then
    [ "$(cat "$work/front.rc")" = 1 ] && [ -s "$work/front.err" ] || fail "$row $args: not an error: $(cat "$work/front.out")"
  else
    [ "$(cat "$work/front.rc")" = 0 ] || fail "$row $args: exit $(cat "$work/front.rc"): $(cat "$work/front.err")"
    grep -qF -- "$want" "$work/front.out" || fail "$row $args: no $want in $(head -c 300 "$work/front.out")"
  fi
  # Answered by the front itself: its copy with no whole program beside it
  # gives the same reply.
  run alone "$work/alone/brinvel-invoke" "$row" "$args"
  same_as_whole alone "$row $args (the front with no whole program beside it)"
done
# Its files' patches are git's own diff, every byte of it.
run front "$BIN/brinvel-invoke" get_git_diff "{\"projectPath\":\"$repo\"}"
python3 - "$work/front.out" "$repo" <<'PY' || exit 1
import json, subprocess, sys
reply = "".join(f["diff"] for f in json.load(open(sys.argv[1])))
want = subprocess.run(["git", "-c", "core.quotepath=false", "diff", "--no-color", "-p"], cwd=sys.argv[2],
                      capture_output=True, text=True, check=True).stdout
if reply != want:
    sys.exit("FAIL: the diff row's text is not git's: %r / %r" % (reply[:200], want[:200]))
PY
# Nothing of the start-up ran: no database.
[ ! -e "$work/home/.local/share/com.quendal.tauri/sessions.db" ] || fail "a project row opened the database"
echo "project rows: $((${#calls[@]} / 3)) calls answered alike"
