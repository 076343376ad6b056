#!/usr/bin/env bash
# CI compiles the core library and each test program in unity batches, where
# any two files of a target may share one compiler run: no file-local name may
# be declared by two files of a target (tools/check_unity_names.py).
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
command -v python3 >/dev/null || { echo "FAIL: python3 is needed to check the unity names" >&2; exit 1; }
status=0
checker=("python3" "$SRC/tools/check_unity_names.py")

# The checker itself, on made-up targets: each kind of clash found, the
# allowed repeats (one type alias with one meaning, an alias to the namespace
# it names) and specific names left alone.
cases=$(mktemp -d)
trap 'rm -rf "$cases"' EXIT
case_target() {  # NAME FILE TEXT [FILE TEXT]...: a target folder of its own
  local dir="$cases/$1"; shift
  mkdir -p "$dir/fs_home"
  printf 'namespace brinvel::fs {}\n' >"$dir/fs_home/fs.h"
  while [ $# -gt 0 ]; do printf '%s\n' "$2" >"$dir/$1"; shift 2; done
  echo "$dir"
}
expect() {  # WANT(clash|clean) NAME DIR
  if "${checker[@]}" "$3" >"$cases/out" 2>&1; then got=clean; else got=clash; fi
  if [ "$got" != "$1" ]; then
    echo "FAIL: checker case $2: expected $1, got $got"; cat "$cases/out"; status=1
  fi
}
expect clash "helper in two files" "$(case_target helper \
  a.cpp 'namespace brinvel::x { namespace { int helper() { return 1; } } }' \
  b.cpp 'namespace brinvel::x { namespace {
int helper() { return 2; }
}  // namespace
}')"
expect clash "log target in two files" "$(case_target log \
  a.cpp 'namespace brinvel::x { namespace { constexpr const char* kLog = "a"; } }' \
  b.cpp 'namespace brinvel::x { namespace { constexpr const char* kLog = "b"; } }')"
expect clash "static function in two files" "$(case_target static \
  a.cpp 'static int twice(int v) { return 2 * v; }' \
  b.cpp 'static int twice(int v) { return v + v; }')"
expect clash "one alias, two meanings" "$(case_target alias \
  a.cpp 'namespace brinvel::x { namespace { using S = int; } }' \
  b.cpp 'namespace brinvel::x { namespace { using S = long; } }')"
expect clash "namespace alias hiding a project namespace" "$(case_target nsalias \
  a.cpp 'namespace brinvel::x { namespace { namespace fs = std::filesystem; } }')"
expect clash "alias hiding a header's type" "$(case_target hidden \
  m.h 'namespace brinvel::x { enum class Place { Early, Late }; }' \
  a.cpp 'namespace brinvel::x { namespace { using Place = int; } }')"
expect clash "fixture class in two files" "$(case_target fixture \
  a_test.cpp 'class RowsTest : public ::testing::Test {};' \
  b_test.cpp 'class RowsTest : public ::testing::Test {
 protected:
  int rows = 0;
};')"
expect clean "names of their own file" "$(case_target specific \
  a.cpp 'namespace brinvel::x { namespace { constexpr const char* kALog = "a"; int a_helper() { return 1; } } }' \
  b.cpp 'namespace brinvel::x { namespace { constexpr const char* kBLog = "b"; int b_helper() { int helper = 2; return helper; } } }')"
expect clean "same name in other namespaces" "$(case_target other \
  a.cpp 'namespace brinvel::x { namespace { int helper() { return 1; } } }' \
  b.cpp 'namespace brinvel::y { namespace { int helper() { return 2; } } }')"
expect clean "one alias, one meaning" "$(case_target same \
  a.cpp 'namespace brinvel::x { namespace { using S = int; namespace stdfs = std::filesystem; } }' \
  b.cpp 'namespace brinvel::x { namespace { using S = int; namespace stdfs = std::filesystem; } }')"
# The core library: everything under src/ but the programs and the window shell.
"${checker[@]}" --exclude "$SRC/src/bin" --exclude "$SRC/src/window" "$SRC/src" || status=1
# One test program per folder of tests/.
dirs=()
for d in "$SRC"/tests/*/; do
  case "$(basename "$d")" in fixtures|e2e|scripts) ;; *) dirs+=("${d%/}") ;; esac
done
"${checker[@]}" "${dirs[@]}" || status=1
exit $status
