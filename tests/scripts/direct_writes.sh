#!/usr/bin/env bash
# Every file the program writes goes through the file layer (base/fs.h):
# tools/check_direct_writes.py fails on a write made any other way in src/
# that its allow-list does not name, with its reason, by file and function.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
command -v python3 >/dev/null || { echo "FAIL: python3 is needed to check the program's writes" >&2; exit 1; }
checker=("python3" "$SRC/tools/check_direct_writes.py")
fixtures="$SRC/tests/fixtures/direct_writes"
cases=$(mktemp -d)
trap 'rm -rf "$cases"' EXIT
status=0

# What the checker says of each form, by the first word of a fixture's name.
declare -A says=(
  [stream]="a file stream that writes" [fopen]="fopen for writing" [open]="a file opened for writing"
  [glib]="a GLib file write" [rename]="a file moved into place" [copy]="a file copied" [link]="a link made"
)

# Each planted write, alone in a folder, is found as its form.
count=0
for planted in "$fixtures"/found/*; do
  name=$(basename "$planted")
  dir="$cases/found-$name"
  mkdir -p "$dir"
  cp "$planted" "$dir/"
  want=${says[${name%%-*}]:?"fixture $name names no form"}
  if "${checker[@]}" "$dir" >"$cases/out" 2>&1; then
    echo "FAIL: the write in $name was not found"; status=1
  elif ! grep -Eq "^$name:[0-9]+:( in f)?: $want" "$cases/out"; then
    echo "FAIL: $name was not found as \"$want\":"; cat "$cases/out"; status=1
  fi
  count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "FAIL: no planted writes in $fixtures/found"; status=1; }

# The look-alikes (comments, texts, reads, members, std::copy) are left alone.
mkdir -p "$cases/clean"
cp "$fixtures"/clean/* "$cases/clean/"
if ! "${checker[@]}" "$cases/clean" >"$cases/out" 2>&1; then
  echo "FAIL: look-alikes taken for writes:"; cat "$cases/out"; status=1
fi

# The file layer's own file writes as it must.
mkdir -p "$cases/owner/base"
cp "$fixtures/found/rename-global.cpp" "$cases/owner/base/fs.cpp"
"${checker[@]}" "$cases/owner" >"$cases/out" 2>&1 || { echo "FAIL: the file layer's own write was refused"; cat "$cases/out"; status=1; }

# The allow-list names a function, not a whole file: a new write beside an
# allowed one is found; and an entry whose write has gone fails as stale.
cp -r "$SRC/src" "$cases/src"
printf '\nvoid write_the_lock_again(const char* p) { int fd = ::open(p, O_WRONLY | O_TRUNC); }\n' >>"$cases/src/app/instance.cpp"
if "${checker[@]}" "$cases/src" >"$cases/out" 2>&1 || ! grep -q "^app/instance.cpp:[0-9]*: in write_the_lock_again: a file opened for writing" "$cases/out"; then
  echo "FAIL: a new write in a file with an allowed one was not found:"; cat "$cases/out"; status=1
fi
rm -rf "$cases/src"
cp -r "$SRC/src" "$cases/src"
sed -i 's/O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)/O_RDONLY | O_CLOEXEC)/' "$cases/src/platform/logs.cpp"
if "${checker[@]}" "$cases/src" >"$cases/out" 2>&1 || ! grep -q "^platform/logs.cpp: open in append_safe is allowed but no longer found" "$cases/out"; then
  echo "FAIL: an allowed write that has gone was not reported:"; cat "$cases/out"; status=1
fi

# The program itself.
if ! "${checker[@]}" "$SRC/src" >"$cases/out" 2>&1; then
  echo "FAIL: writes outside the file layer in src/:"; cat "$cases/out"; status=1
fi
[ $status -eq 0 ] && echo "every write of src/ goes through the file layer or is allowed with its reason"
exit $status
