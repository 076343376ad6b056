#!/usr/bin/env bash
# The page scripts read the keys of the browser tools' nested records
# (assertions, extracted fields, mock rules) from a table the records print
# (brinvel-page-keys): the checked-in src/browser/scripts/page_keys.js is
# that print, and every `K.<Record>.<key>` a page script names is in it. A key
# renamed in its record's declaration fails here until the table is printed
# again, and then fails on each script that still reads the old key.
# The answers the tools read back (browser/page_answers.h) go the other way:
# the script that writes one (brinvel-page-keys --answers names it) writes
# every key of its record as `K.<Record>.<key>`, and none of them literally.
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

# A trial of the answers' table: a key renamed in it is named in the script.
sed 's/pass:'"'"'pass'"'"'/passed:'"'"'passed'"'"'/' "$work/page_keys.js" >"$work/renamed_answer.js"
cmp -s "$work/page_keys.js" "$work/renamed_answer.js" && fail "the trial did not rename an answer's key"
missing=$(unknown_keys "$work/renamed_answer.js" "${scripts[@]}")
grep -q "assert.js: K.AssertAnswer.pass" <<<"$missing" || fail "a renamed answer key was not found: $missing"

# Each answer's script against its record: the keys it writes literally and
# the keys it never writes through the table, one a line.
"$BIN/brinvel-page-keys" --answers >"$work/answers" || fail "brinvel-page-keys --answers failed"
[ "$(wc -l <"$work/answers")" -ge 9 ] || fail "brinvel-page-keys --answers lists only: $(cat "$work/answers")"
answer_faults() {
  node -e '
    const fs = require("fs");
    const table = eval(fs.readFileSync(process.argv[1], "utf8"));
    const dir = process.argv[3];
    const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    const out = [];
    for (const line of fs.readFileSync(process.argv[2], "utf8").split("\n").filter(Boolean)) {
      const [script, record] = line.split(" ");
      const file = dir + "/" + script + ".js";
      if (!table[record]) { out.push(file + ": " + record + " is not in the table"); continue; }
      if (!fs.existsSync(file)) { out.push(file + ": no such page script for " + record); continue; }
      const text = fs.readFileSync(file, "utf8");
      // Words inside a string (a message: "unknown assert type: …") are not keys.
      const code = text.replace(/([\x27\x22])(?:(?!\1)[^\\\n]|\\.)*\1/g, "\x27\x27");
      for (const key of Object.keys(table[record])) {
        const k = esc(key);
        const literal = [
          [code, new RegExp("(^|[{,\\s])" + k + "\\s*:(?!:)", "m")],          // a key in an object literal
          [text, new RegExp("([\x27\x22])" + k + "\\1\\s*:")],                // a quoted one
          [code, new RegExp("\\." + k + "\\s*=(?!=)")],                         // a property set by name
          [text, new RegExp("\\[\\s*([\x27\x22])" + k + "\\1\\s*\\]\\s*=(?!=)")],  // a property set by a quoted name
        ];
        for (const [where, re] of literal) {
          const m = where.match(re);
          if (m) out.push(file + ": writes " + record + "." + key + " literally: " + m[0].trim());
        }
        if (!text.includes("K." + record + "." + key)) out.push(file + ": never writes K." + record + "." + key);
      }
    }
    console.log(out.join("\n"));' "$@"
}
faults=$(answer_faults "$work/page_keys.js" "$work/answers" "$SRC/src/browser/scripts")
[ -z "$faults" ] || fail "page scripts write answers past the table:"$'\n'"$faults"

# Planted: a script that writes an answer's keys literally again, one by
# property, one that leaves a key out of the table's writes.
mkdir "$work/planted"
cp "$SRC"/src/browser/scripts/*.js "$work/planted/"
sed -i 's/return answer(true);/return {tag:tag,touch:true};/' "$work/planted/tap.js"
sed -i 's/r\[K\.AssertAnswer\.error\]=/r.error=/g' "$work/planted/assert.js"
sed -i 's/a\[K\.ExtractAnswer\.total\]=els\.length;//' "$work/planted/extract.js"
for f in tap assert extract; do
  cmp -s "$work/planted/$f.js" "$SRC/src/browser/scripts/$f.js" && fail "the plant in $f.js did not take"
done
faults=$(answer_faults "$work/page_keys.js" "$work/answers" "$work/planted")
for want in "tap.js: writes TapAnswer.tag literally" "tap.js: writes TapAnswer.touch literally" \
  "assert.js: writes AssertAnswer.error literally" "assert.js: never writes K.AssertAnswer.error" \
  "extract.js: never writes K.ExtractAnswer.total"; do
  grep -qF "$want" <<<"$faults" || fail "a planted fault was not found ($want): $faults"
done
[ "$(grep -c . <<<"$faults")" -eq 5 ] || fail "the plants were found with more: $faults"
# A script named for an answer that is not there.
echo "nowhere TapAnswer" >"$work/answers_gone"
faults=$(answer_faults "$work/page_keys.js" "$work/answers_gone" "$SRC/src/browser/scripts")
grep -q "nowhere.js: no such page script for TapAnswer" <<<"$faults" || fail "a missing answer script was not named: $faults"
echo "ok"
