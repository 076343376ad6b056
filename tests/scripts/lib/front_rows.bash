# One-off calls of brinvel-invoke (the front) beside the whole program
# brinvel-invoke-full, for the scripts that check that the front answers a
# row byte for byte as the whole program does. Needs $work (HOME is
# $work/home) and fail().

# SIDE EXE ROW ARGS: the call's output, errors and exit code into $work/SIDE.*
run() {
  local side=$1 exe=$2
  shift 2
  set +e
  HOME="$work/home" "$exe" "$@" >"$work/$side.out" 2>"$work/$side.err"
  echo $? >"$work/$side.rc"
  set -e
}

# SIDE WHAT: fails, naming WHAT, when SIDE's output, errors or exit code
# differ from the whole program's (the side "whole").
same_as_whole() {
  local side=$1 what=$2 part
  for part in out err rc; do
    cmp -s "$work/$side.$part" "$work/whole.$part" ||
      fail "$what: the $side's $part differs from the whole program's: $(head -c 300 "$work/$side.$part") / $(head -c 300 "$work/whole.$part")"
  done
}
