import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { openUrl } from "../api/system";
import { isWindowShortcut, type CellSize, type Screen } from "./screen";

function themeColours() {
  const style = getComputedStyle(document.documentElement);
  const read = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    background: read("--color-bg", "#1a1a1c"),
    foreground: read("--color-fg", "#e6e6ea"),
    cursor: read("--color-accent", "#6e8bff"),
    selectionBackground: read("--color-surface-2", "#2c2c31"),
  };
}

export const TERMINAL_FONTS = '"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono", "JetBrains Mono", "Noto Sans Mono CJK SC", monospace';

export class XtermScreen implements Screen {
  private readonly term: Terminal;
  private readonly fitter = new FitAddon();
  private readonly search = new SearchAddon();
  private readonly host = document.createElement("div");
  private opened = false;
  private errorCb: (error: unknown) => void = () => {};

  constructor() {
    this.host.className = "terminal-screen";
    this.term = new Terminal({
      cursorBlink: true,
      // A Latin monospace face that is installed nearly everywhere leads: a
      // missing first face lets the desktop substitute one for the page's
      // language, a proportional CJK face in Chinese, which spreads Latin text
      // over the cells. The CJK face only fills in Chinese characters.
      fontFamily: TERMINAL_FONTS,
      fontSize: 13,
      scrollback: 5000,
      // The search add-on marks its matches with decorations, which the
      // library only lends to callers that allow its proposed interface.
      allowProposedApi: true,
      theme: themeColours(),
    });
    this.term.loadAddon(this.fitter);
    this.term.loadAddon(this.search);
    // Links open in the user's browser, through the shell, never inside this page.
    this.term.loadAddon(
      new WebLinksAddon((_event, uri) => {
        openUrl(uri).catch((e: unknown) => this.errorCb(e));
      }),
    );
    this.term.attachCustomKeyEventHandler((e) => !isWindowShortcut(e));
  }

  write(data: Uint8Array): void {
    this.term.write(data);
  }

  onInput(cb: (data: string) => void): void {
    this.term.onData(cb);
  }

  onError(cb: (error: unknown) => void): void {
    this.errorCb = cb;
  }

  attach(parent: HTMLElement): void {
    parent.appendChild(this.host);
    if (!this.opened) {
      // xterm measures its font when it opens, so it opens only once it is in the page.
      this.term.open(this.host);
      this.opened = true;
    } else {
      this.term.refresh(0, this.term.rows - 1);
    }
  }

  detach(): void {
    this.host.remove();
  }

  fit(): CellSize | null {
    if (!this.opened || !this.host.isConnected) return null;
    const proposed = this.fitter.proposeDimensions();
    if (!proposed || !Number.isFinite(proposed.cols) || !Number.isFinite(proposed.rows)) return null;
    if (proposed.cols < 2 || proposed.rows < 1) return null;
    this.fitter.fit();
    return { cols: this.term.cols, rows: this.term.rows };
  }

  focus(): void {
    this.term.focus();
  }

  find(query: string, direction: "next" | "previous"): boolean {
    if (query === "") {
      this.search.clearDecorations();
      return false;
    }
    const accent = themeColours().cursor;
    const options = {
      caseSensitive: false,
      decorations: { matchOverviewRuler: accent, activeMatchColorOverviewRuler: accent, activeMatchBackground: accent },
    };
    return direction === "next" ? this.search.findNext(query, options) : this.search.findPrevious(query, options);
  }

  clearFind(): void {
    this.search.clearDecorations();
    this.term.clearSelection();
  }

  dispose(): void {
    this.host.remove();
    this.term.dispose();
  }
}
