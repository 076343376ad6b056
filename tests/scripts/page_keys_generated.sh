#!/usr/bin/env bash
# The page scripts read the keys of the browser tools' nested records
# (assertions, extracted fields, mock rules) from a table the records print
# (brinvel-page-keys): the checked-in src/browser/scripts/page_keys.js is
# that print, and every `K.<Record>.<key>` a page script names is in it. A key
# renamed in its record's declaration fails here until the table is printed
# again, and then fails on each script that still reads the old key.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BIN=${BRINVEL_BIN_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$BIN/brinvel-page-keys" >"$work/page_keys.js" || fail "brinvel-page-keys failed"
if ! cmp -s "$work/page_keys.js" "$SRC/src/browser/scripts/page_keys.js"; then
  diff -u "$SRC/src/browser/scripts/page_keys.js" "$work/page_keys.js" >&2 || true
  fail "src/browser/scripts/page_keys.js differs from what the records declare:" \
    "run $BIN/brinvel-page-keys > src/browser/scripts/page_keys.js"
fi

# Every key a script reads, against a table: the names it lacks, one a line.
unknown_keys() {
  node -e '
    const fs = require("fs");
    const table = eval(fs.readFileSync(process.argv[1], "utf8"));
    const missing = [];
    for (const file of process.argv.slice(2)) {
      const text = fs.readFileSync(file, "utf8");
      for (const m of text.matchAll(/\bK\.([A-Za-z]\w*)\.([A-Za-z]\w*)/g))
        if (!table[m[1]] || !Object.prototype.hasOwnProperty.call(table[m[1]], m[2])) missing.push(file + ": " + m[0]);
    }
    console.log(missing.join("\n"));' "$@"
}
scripts=("$SRC"/src/browser/scripts/*.js "$SRC"/src/browser/*.cpp)
used=$(cat "${scripts[@]}" | grep -oE '\bK\.[A-Za-z]\w*\.[A-Za-z]\w*' | sort -u | wc -l)
[ "$used" -ge 10 ] || fail "the page scripts read only $used record keys through the table"
missing=$(unknown_keys "$work/page_keys.js" "${scripts[@]}")
[ -z "$missing" ] || fail "page scripts read keys no record declares:"$'\n'"$missing"

# A record whose key was renamed: the scripts that read the old key are named.
sed 's/urlPattern:'"'"'urlPattern'"'"'/pattern:'"'"'pattern'"'"'/' "$work/page_keys.js" >"$work/renamed.js"
cmp -s "$work/page_keys.js" "$work/renamed.js" && fail "the trial did not rename a key"
missing=$(unknown_keys "$work/renamed.js" "${scripts[@]}")
grep -q "page_scripts.cpp: K.MockRule.urlPattern" <<<"$missing" || fail "a renamed key was not found: $missing"
echo "ok"
