// A patch shown line by line with added, removed and hunk lines marked and
// the code tokens of the file's language coloured. A huge patch is shown in
// pages, so a diff of tens of megabytes never builds one giant page.
import { memo, useMemo, useState } from "react";
import { useI18n } from "../i18n";

const PAGE_LINES = 2000;

const KEYWORDS = new Set(
  (
    "abstract as async await break case catch class const continue def default delete do elif else enum export " +
    "extends false final finally fn for from func function go if impl import in interface let match mod namespace " +
    "new nil None null package private protected pub public return self static struct super switch this throw " +
    "true try type typedef typeof use var void while with yield include template auto"
  ).split(" "),
);
const TOKEN = /(\/\/.*$|#.*$|"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`[^`]*`|\b\d[\d._xXa-fA-F]*\b|\b[A-Za-z_][\w]*\b)/g;

/** The code of one line split into coloured tokens. */
export function highlight(code: string, hashComments: boolean): { text: string; kind: string }[] {
  const out: { text: string; kind: string }[] = [];
  let last = 0;
  for (const m of code.matchAll(TOKEN)) {
    const tok = m[0];
    const at = m.index ?? 0;
    if (at > last) out.push({ text: code.slice(last, at), kind: "" });
    let kind = "";
    if (tok.startsWith("//") || (hashComments && tok.startsWith("#"))) kind = "comment";
    else if (tok.startsWith("#")) kind = "keyword";
    else if (/^["'`]/.test(tok)) kind = "string";
    else if (/^\d/.test(tok)) kind = "number";
    else if (KEYWORDS.has(tok)) kind = "keyword";
    out.push({ text: tok, kind });
    last = at + tok.length;
  }
  if (last < code.length) out.push({ text: code.slice(last), kind: "" });
  return out;
}

function lineKind(line: string): string {
  if (line.startsWith("@@")) return "hunk";
  if (line.startsWith("diff ") || line.startsWith("index ") || line.startsWith("---") || line.startsWith("+++"))
    return "meta";
  if (line.startsWith("+")) return "add";
  if (line.startsWith("-")) return "del";
  if (line.startsWith("...")) return "cut";
  return "ctx";
}

const Line = memo(function Line({ line, hashComments }: { line: string; hashComments: boolean }) {
  const kind = lineKind(line);
  if (kind !== "add" && kind !== "del" && kind !== "ctx") return <div className={`git-diff-line ${kind}`}>{line}</div>;
  return (
    <div className={`git-diff-line ${kind}`}>
      <span className="sign">{line.slice(0, 1)}</span>
      {highlight(line.slice(1), hashComments).map((tok, i) =>
        tok.kind ? (
          <span key={i} className={`tok-${tok.kind}`}>
            {tok.text}
          </span>
        ) : (
          tok.text
        ),
      )}
    </div>
  );
});

export function DiffViewer({ path, diff }: { path: string; diff: string }) {
  const { t } = useI18n();
  const lines = useMemo(() => diff.split("\n"), [diff]);
  const [shown, setShown] = useState(PAGE_LINES);
  const hashComments = /\.(py|sh|rb|ya?ml|toml|pl|r|conf)$|Makefile$|CMakeLists\.txt$/.test(path);
  return (
    <div className="git-diff" data-testid="git-diff">
      {lines.slice(0, shown).map((line, i) => (
        <Line key={i} line={line} hashComments={hashComments} />
      ))}
      {lines.length > shown && (
        <button type="button" onClick={() => setShown(shown + PAGE_LINES)}>
          {t("git.diff.more", { count: String(lines.length - shown) })}
        </button>
      )}
    </div>
  );
}
