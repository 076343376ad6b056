// A message's text as Markdown. The renderer (parser, highlighter, sanitiser)
// is fetched the first time a message is shown, so the window's first picture
// does not wait for it; until it is here the text shows as plain text.
import { useEffect, useMemo, useState } from "react";
import { openUrl } from "../api/system";
import { loadOnce } from "../main/lazyView";

const renderer = loadOnce(() => import("./markdownRender").then((m) => m.renderMarkdown));

/** A message's text rendered as Markdown; links open in the user's browser, never in this window. */
export function Markdown({ text, className }: { text: string; className?: string }) {
  const [render, setRender] = useState(() => renderer.current());
  useEffect(() => {
    if (render) return;
    let live = true;
    renderer.load().then(
      (r) => {
        if (live) setRender(() => r);
      },
      // The text stays readable as plain text; the next message asks again.
      (e: unknown) => console.error("[ui] the Markdown renderer did not load", e),
    );
    return () => {
      live = false;
    };
  }, [render]);
  const html = useMemo(() => (render ? render(text) : undefined), [render, text]);
  if (html === undefined)
    return (
      <div className={`markdown markdown-plain ${className ?? ""}`} data-testid="markdown">
        {text}
      </div>
    );
  return (
    <div
      className={`markdown ${className ?? ""}`}
      data-testid="markdown"
      onClick={(e) => {
        const link = (e.target as HTMLElement).closest("a");
        if (!link) return;
        e.preventDefault();
        const href = link.getAttribute("href") ?? "";
        if (/^https?:\/\//i.test(href)) void openUrl(href).catch(() => undefined);
      }}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}
