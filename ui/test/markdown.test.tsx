import { render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Markdown } from "../src/sessions/Markdown";

describe("Markdown fetched with the first message", () => {
  it("shows the text as written until the renderer is here, then the rendered and sanitised HTML", async () => {
    const source = "**bold** <script>alert(1)</script>\n\n```ts\nconst x = 1;\n```";
    render(<Markdown text={source} />);
    const md = screen.getByTestId("markdown");
    // The plain text is text, never markup: nothing in it runs or is parsed.
    expect(md.querySelector("script")).toBeNull();
    expect(md.classList.contains("markdown-plain")).toBe(true);
    expect(md.textContent).toBe(source);
    await waitFor(() => expect(screen.getByTestId("markdown").querySelector("strong")?.textContent).toBe("bold"));
    const shown = screen.getByTestId("markdown");
    expect(shown.classList.contains("markdown-plain")).toBe(false);
    expect(shown.querySelector("script")).toBeNull();
    expect(shown.querySelector("code.language-ts .hljs-keyword")?.textContent).toBe("const");
    // A second message has the renderer at once.
    render(<Markdown text="*again*" />);
    expect(screen.getAllByTestId("markdown")[1]!.querySelector("em")?.textContent).toBe("again");
  });
});
