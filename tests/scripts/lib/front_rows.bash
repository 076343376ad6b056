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

# Whether the front of this build is held to the C library alone: always but
# in a unity build linked without LLD, where GNU ld keeps every library a
# batch of the core names once one of its files is used.
front_libraries_checked() {
  local cache="$BIN/../CMakeCache.txt"
  ! grep -q '^BRINVEL_UNITY_BUILD:BOOL=ON' "$cache" 2>/dev/null || grep -q '^BRINVEL_HAVE_LLD:INTERNAL=1' "$cache"
}

# ROW ARGS: fails unless the front answering ROW loads no shared library but
# the C library's own (its loader, libc, libm).
front_loads_c_library_alone() {
  local row=$1 args=$2 loaded
  rm -f "$work"/ld.*
  HOME="$work/home" LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/ld" "$BIN/brinvel-invoke" "$row" "$args" >/dev/null 2>&1 || true
  loaded=$(sed -n 's/.*calling init: //p' "$work"/ld.* | xargs -n1 basename | sort -u | tr '\n' ' ')
  [ "$loaded" = "ld-linux-x86-64.so.2 libc.so.6 libm.so.6 " ] || fail "$row $args loaded $loaded"
}
