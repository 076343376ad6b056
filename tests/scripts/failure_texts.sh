#!/usr/bin/env bash
# Every failure the back end raises has words in the interface's two
# languages: tools/failure_texts.py extracts each failure literal of src/
# (AppError, err, CommandError, a row's on_failure, a helper's lead) as a
# template, follows each value of a failure to the Chinese the program puts
# there itself (a helper's return, a constant, a parameter's default or a
# caller's argument), and fails while the one catalogue
# (ui/src/errors/failureTexts.ts) lacks the English or Chinese of either, or
# words one without one of its values. The extractor itself must find exactly
# the templates of a small fixture of every form, and the check must fail on
# a new failure, or a new word in a failure's value, without words. The
# interface's test of those values (ui/test/failureMadeValues.test.ts) reads
# them from a fixture made here, which must be up to date.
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

# A word the program puts into a failure's value needs words as the failure does.
grep -v '^\["网络超时"' "$work/catalogue.ts" >"$work/no_value.ts"
if python3 "$TOOL" check "$work/no_value.ts" "$FIX/src" >"$work/out" 2>&1; then
  fail "a helper's word in a failure's value without words passed the check"
fi
grep -q "no words in both languages for '网络超时'" "$work/out" || fail "the check did not name the helper's word: $(cat "$work/out")"
# The failures as the program makes them with its own words in their values.
python3 "$TOOL" made "$FIX/src" >"$work/made.json"
for made in "安装失败: 网络超时" "阶段 下载 未完成" "终端已不在" "步骤失败: 校验和不符" "拒绝: 名额已满"; do
  grep -qF "\"$made\"" "$work/made.json" || fail "the made failures lack \"$made\": $(cat "$work/made.json")"
done
grep -qF "未用的词" "$work/made.json" && fail "a word no failure raises was taken for a failure's value"

# The tree.
python3 "$TOOL" made "$ROOT/src" >"$work/tree_made.json"
diff -u "$ROOT/ui/test/fixtures/failureMadeValues.json" "$work/tree_made.json" >&2 ||
  fail "ui/test/fixtures/failureMadeValues.json is stale: python3 tools/failure_texts.py made --write ui/test/fixtures/failureMadeValues.json"
if ! python3 "$TOOL" check "$CATALOGUE" "$ROOT/src" >"$work/out" 2>&1; then
  cat "$work/out" >&2
  fail "failures without words in both languages; list them with: python3 tools/failure_texts.py missing ui/src/errors/failureTexts.ts"
fi
echo "ok"
