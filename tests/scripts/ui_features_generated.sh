#!/usr/bin/env bash
# The interface's feature indexes (ui/src/main/features.generated.ts and the
# two language indexes in ui/src/i18n/) list every folder's feature.ts and
# texts files: the checked-in files are a fresh generation, so a folder whose
# view or texts the index misses fails here, not as a view that never shows.
# On a small tree of folders the check also tells a new folder, a folder with
# one language only and a text two folders both define.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
command -v python3 >/dev/null || { echo "FAIL: python3 is needed to generate the interface's indexes" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
gen="$SRC/tools/gen_ui_features.py"

python3 "$gen" --check || fail "the feature indexes in ui/src/ are stale"

# A tree of two folders: one with a view and texts, one with texts only.
tree="$work/src"
mkdir -p "$tree/main" "$tree/i18n" "$tree/alpha" "$tree/beta"
printf 'export const zh = {\n  "app.name": "x",\n} as const;\n' >"$tree/i18n/zh.ts"
echo 'export const views = [];' >"$tree/alpha/feature.ts"
printf 'export const zh = {\n  "alpha.title": "甲",\n};\n' >"$tree/alpha/texts.zh.ts"
printf 'export const en = {\n  "alpha.title": "Alpha",\n};\n' >"$tree/alpha/texts.en.ts"
printf 'export const zh = {\n  "beta.title": "乙",\n};\n' >"$tree/beta/texts.zh.ts"
printf 'export const en = {\n  "beta.title": "Beta",\n};\n' >"$tree/beta/texts.en.ts"
python3 "$gen" --src "$tree" --write || fail "the fixture's indexes were not written"
grep -q 'import { views as alpha } from "../alpha/feature";' "$tree/main/features.generated.ts" \
  || fail "the view index misses alpha: $(cat "$tree/main/features.generated.ts")"
grep -q 'beta' "$tree/main/features.generated.ts" && fail "the view index names beta, which has no feature file"
for lang in zh en; do
  for folder in alpha beta; do
    grep -q "import { $lang as $folder } from \"../$folder/texts.$lang\";" "$tree/i18n/features.$lang.generated.ts" \
      || fail "the $lang index misses $folder: $(cat "$tree/i18n/features.$lang.generated.ts")"
  done
  grep -q "texts.$( [ $lang = zh ] && echo en || echo zh )" "$tree/i18n/features.$lang.generated.ts" \
    && fail "the $lang index imports the other language's texts"
done
python3 "$gen" --src "$tree" --check || fail "a fresh generation did not pass its own check"

# A new folder's feature file makes the view index stale, and only it.
echo 'export const views = [];' >"$tree/beta/feature.tsx"
if python3 "$gen" --src "$tree" --check >"$work/out" 2>&1; then fail "a new feature file passed the check"; fi
grep -q "ui/src/main/features.generated.ts differs" "$work/out" || fail "the check did not name the stale index: $(cat "$work/out")"
grep -q "features.zh.generated" "$work/out" && fail "the check called an unchanged index stale: $(cat "$work/out")"

# Both feature.ts and feature.tsx in one folder is an error.
echo 'export const views = [];' >"$tree/beta/feature.ts"
if python3 "$gen" --src "$tree" --write >"$work/out" 2>&1; then fail "two feature files in one folder passed"; fi
grep -q "both feature.ts and feature.tsx" "$work/out" || fail "the error did not say why: $(cat "$work/out")"
rm "$tree/beta/feature.ts"

# One language without the other is an error, and writes nothing.
mkdir "$tree/gamma"
printf 'export const zh = {\n  "gamma.title": "丙",\n};\n' >"$tree/gamma/texts.zh.ts"
cp "$tree/main/features.generated.ts" "$work/before.ts"
status=0
python3 "$gen" --src "$tree" --write >"$work/out" 2>&1 || status=$?
[ "$status" = 2 ] || fail "texts in one language only gave status $status, not 2"
grep -q "gamma/ has texts.zh.ts but no texts.en.ts" "$work/out" || fail "the error did not name the folder: $(cat "$work/out")"
cmp -s "$tree/main/features.generated.ts" "$work/before.ts" || fail "a failed generation changed an index"

# A key two tables define (a folder's and the window's own) is an error: the
# compiler would keep one of them silently.
printf 'export const en = {\n  "gamma.title": "Gamma",\n  "app.name": "x",\n};\n' >"$tree/gamma/texts.en.ts"
printf 'export const zh = {\n  "gamma.title": "丙",\n  "app.name": "x",\n};\n' >"$tree/gamma/texts.zh.ts"
status=0
python3 "$gen" --src "$tree" --write >"$work/out" 2>&1 || status=$?
[ "$status" = 2 ] || fail "a key defined twice gave status $status, not 2"
grep -q '"app.name" is defined in both ui/src/gamma/texts.zh.ts and ui/src/i18n/zh.ts' "$work/out" \
  || fail "the error did not name both tables: $(cat "$work/out")"
echo "ok"
