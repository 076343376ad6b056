// A text file's head as the Files view shows it: line numbers, colours of its
// language (the highlighter the chats use, fetched with the first preview),
// long lines scrolled sideways rather than cut, and the line a search found
// marked and brought into view.
import { useEffect, useMemo, useRef, useState } from "react";
import { loadOnce } from "../main/lazyView";

const highlighter = loadOnce(() => import("../sessions/markdownRender").then((m) => m.highlightLines));

export function FilePreview({ text, name, line }: { text: string; name: string; line?: number }) {
  const [highlight, setHighlight] = useState(() => highlighter.current());
  useEffect(() => {
    if (highlight) return;
    let live = true;
    highlighter.load().then(
      (h) => {
        if (live) setHighlight(() => h);
      },
      // Plain lines stay readable; the next preview asks again.
      (e: unknown) => console.error("[ui] the highlighter did not load", e),
    );
    return () => {
      live = false;
    };
  }, [highlight]);
  const lines = useMemo(() => (highlight ? highlight(text, name) : null), [highlight, text, name]);
  const plain = useMemo(() => text.split("\n"), [text]);
  const marked = useRef<HTMLDivElement>(null);
  useEffect(() => marked.current?.scrollIntoView?.({ block: "center" }), [line, text]);
  const width = String(plain.length).length;

  return (
    <pre className="files-code hljs" data-testid="files-preview" style={{ ["--ln-width" as string]: `${width}ch` }}>
      {plain.map((l, i) => (
        <div key={i} ref={line === i + 1 ? marked : undefined} className={line === i + 1 ? "files-line on" : "files-line"}>
          <span className="files-ln" aria-hidden="true">
            {i + 1}
          </span>
          {lines ? <code dangerouslySetInnerHTML={{ __html: lines[i] || " " }} /> : <code>{l || " "}</code>}
        </div>
      ))}
    </pre>
  );
}
