#!/usr/bin/env bash
# Every failure the back end raises has words in the interface's two
# languages: tools/failure_texts.py extracts each failure literal of src/
# (AppError, err, CommandError, a row's on_failure, a helper's lead) as a
# template and fails while the one catalogue (ui/src/errors/failureTexts.ts)
# lacks its English or Chinese, or words it without one of its values.
# The extractor itself must find exactly the templates of a small fixture of
# every form, and the check must fail on a new failure without words.
set -euo pipefail
ROOT=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
command -v python3 >/dev/null || { echo "FAIL: python3 is needed to check the failure texts" >&2; exit 1; }
TOOL="$ROOT/tools/failure_texts.py"
CATALOGUE="$ROOT/ui/src/errors/failureTexts.ts"
FIX="$ROOT/tests/fixtures/failure_texts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The forms: exactly the fixture's templates, and nothing that is no failure.
python3 "$TOOL" list "$FIX/src" | python3 -c '
import json, sys
for line in sys.stdin: print(json.loads(line)["template"])' >"$work/found.txt"
diff -u "$FIX/expected.txt" "$work/found.txt" >&2 || fail "the extractor did not find exactly the fixture's failure templates"

# A catalogue that words all but one: the check names the one left out.
python3 - "$FIX/expected.txt" "$work/catalogue.ts" <<'PY'
import json, sys
templates = open(sys.argv[1], encoding="utf-8").read().splitlines()
with open(sys.argv[2], "w", encoding="utf-8") as out:
    out.write("const ENTRIES = [\n")
    for t in templates:
        if t == "远程主机未连接":
            continue
        english = "words " + "{}" * t.count("{}")
        cells = [t, english] if any("\u4e00" <= c <= "\u9fff" for c in t) else [t, english, "中文" + "{}" * t.count("{}")]
        out.write(json.dumps(cells, ensure_ascii=False) + ",\n")
    out.write("];\n")
PY
if python3 "$TOOL" check "$work/catalogue.ts" "$FIX/src" >"$work/out" 2>&1; then
  fail "a failure without words passed the check"
fi
grep -q "no words in both languages for '远程主机未连接'" "$work/out" || fail "the check did not name the failure without words: $(cat "$work/out")"
# Words that lose a value fail too.
sed 's/\["源文件不存在: {}", "words {}"\]/["源文件不存在: {}", "words"]/' "$work/catalogue.ts" >"$work/lost.ts"
python3 "$TOOL" check "$work/lost.ts" "$FIX/src" >"$work/out" 2>&1 || true
grep -q "does not keep the 1 value(s) of '源文件不存在: {}'" "$work/out" || fail "words without the value passed: $(cat "$work/out")"

# The tree.
if ! python3 "$TOOL" check "$CATALOGUE" "$ROOT/src" >"$work/out" 2>&1; then
  cat "$work/out" >&2
  fail "failures without words in both languages; list them with: python3 tools/failure_texts.py missing ui/src/errors/failureTexts.ts"
fi
echo "ok"
