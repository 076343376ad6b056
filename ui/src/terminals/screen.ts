/** The size of a terminal in character cells. */
export interface CellSize {
  cols: number;
  rows: number;
}

/**
 * The emulator side of one terminal: it draws the bytes the program wrote and
 * reports what the user types. The real one is xterm.js; tests use a small
 * stand-in. A screen lives in its own element, which the page moves between
 * the terminal view and the bottom panel without recreating the screen.
 */
export interface Screen {
  /** Bytes exactly as the program wrote them (escape sequences included). */
  write(data: Uint8Array): void;
  /** Called with the text of every key or paste the user sends to the program. */
  onInput(cb: (data: string) => void): void;
  /** Called with the failure when something the screen did for the user failed (opening a link). */
  onError(cb: (error: unknown) => void): void;
  /** Puts the screen into `parent` (opening it the first time) or moves it there. */
  attach(parent: HTMLElement): void;
  detach(): void;
  /** Fits the screen to its parent and answers the new size, or null while it is not shown. */
  fit(): CellSize | null;
  focus(): void;
  dispose(): void;
  /** Finds `query` in the scrollback, from the current match on, and marks it; false when it is nowhere. */
  find?(query: string, direction: "next" | "previous"): boolean;
  /** Removes the marks of the last find. */
  clearFind?(): void;
}

export type ScreenFactory = () => Screen | Promise<Screen>;

/**
 * Key combinations the window handles itself; the terminal must not send them
 * to the program. Plain Ctrl+K is the shells' kill-line and stays with the
 * terminal; the palette is Ctrl+Shift+P there, which no shell binds, and
 * the find bar Ctrl+Shift+F.
 */
export function isWindowShortcut(e: KeyboardEvent): boolean {
  if (!e.ctrlKey || e.altKey || e.metaKey) return false;
  const key = e.key.toLowerCase();
  if (e.shiftKey && (key === "t" || key === "w" || key === "p" || key === "f")) return true;
  return !e.shiftKey && (e.key === "PageUp" || e.key === "PageDown");
}

/** xterm.js, loaded on first use so that the page starts without it. */
export const createXtermScreen: ScreenFactory = async () => {
  const { XtermScreen } = await import("./xtermScreen");
  return new XtermScreen();
};

/** Whether a key event comes from inside a terminal screen (its keys then belong to the program). */
export function fromTerminal(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(".terminal-host, .xterm") !== null;
}
