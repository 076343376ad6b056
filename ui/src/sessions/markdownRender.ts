// The Markdown renderer and its highlighter: the largest libraries of the
// interface, fetched the first time a message is shown (see Markdown.tsx).
import DOMPurify from "dompurify";
import hljs from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import cpp from "highlight.js/lib/languages/cpp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import go from "highlight.js/lib/languages/go";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import markdown from "highlight.js/lib/languages/markdown";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import { Marked } from "marked";

// The languages agents' conversations mostly show; the rest stays plain text
// (the whole library would triple the interface's size).
for (const [name, lang] of Object.entries({ bash, cpp, css, diff, go, java, javascript, json, markdown, python, rust, sql, typescript, xml, yaml })) {
  hljs.registerLanguage(name, lang);
}
hljs.registerAliases(["sh", "shell", "zsh", "console"], { languageName: "bash" });
hljs.registerAliases(["js", "jsx", "mjs"], { languageName: "javascript" });
hljs.registerAliases(["ts", "tsx"], { languageName: "typescript" });
hljs.registerAliases(["py"], { languageName: "python" });
hljs.registerAliases(["c", "h", "hpp", "cc", "c++"], { languageName: "cpp" });
hljs.registerAliases(["html", "svg"], { languageName: "xml" });
hljs.registerAliases(["yml"], { languageName: "yaml" });
hljs.registerAliases(["rs"], { languageName: "rust" });
hljs.registerAliases(["md"], { languageName: "markdown" });

const escapeHtml = (text: string) =>
  text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);

const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    code({ text, lang }) {
      const name = (lang ?? "").trim().split(/\s+/)[0]!.toLowerCase();
      const body =
        name !== "" && hljs.getLanguage(name)
          ? hljs.highlight(text, { language: name, ignoreIllegals: true }).value
          : escapeHtml(text);
      const cls = name !== "" ? ` class="hljs language-${escapeHtml(name)}"` : ' class="hljs"';
      return `<pre><code${cls}>${body}</code></pre>\n`;
    },
  },
});

/** Markdown as safe HTML: rendered, then stripped of scripts, handlers and foreign protocols. */
export function renderMarkdown(source: string): string {
  const html = marked.parse(source, { async: false });
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: ["style", "form", "input", "iframe"] });
}

/**
 * A file's text highlighted line by line (the Files preview), by the name's
 * extension; a kind the highlighter does not know is escaped text. A token
 * that spans lines (a block comment, a string) is closed at each line's end
 * and opened again on the next, so every line is whole HTML of its own.
 */
export function highlightLines(text: string, fileName: string): string[] {
  const ext = fileName.includes(".") ? fileName.split(".").pop()!.toLowerCase() : "";
  const language = ext !== "" && hljs.getLanguage(ext) ? ext : null;
  const html = language ? hljs.highlight(text, { language, ignoreIllegals: true }).value : escapeHtml(text);
  const lines: string[] = [];
  const open: string[] = [];
  let line = "";
  for (const piece of html.split(/(<span[^>]*>|<\/span>|\n)/)) {
    if (piece === "\n") {
      lines.push(line + "</span>".repeat(open.length));
      line = open.join("");
    } else {
      if (piece.startsWith("<span")) open.push(piece);
      else if (piece === "</span>") open.pop();
      line += piece;
    }
  }
  lines.push(line + "</span>".repeat(open.length));
  return lines;
}
